# Sourced by scripts/run.sh and the service benchmarks: the configuration
# files the service reads that do not differ between them.

# write_datasource_config FILE DSN HOST_DB SESSION_DB
# The three data sources: "host" on the station and user tables, "gnss" and
# "data" on the session tables' database. DSN is "user:password@tcp(host:port)";
# the file is readable by its owner alone, as it holds the password.
write_datasource_config() {
  local file=$1 dsn=$2 host_db=$3 session_db=$4
  (umask 077 && cat >"$file" <<EOF
{
  "datasource": [
    {"id": "host", "connstring": "$dsn/$host_db?charset=utf8mb4&parseTime=true&loc=Local", "drivername": "mysql", "dbtype": "mysql"},
    {"id": "gnss", "connstring": "$dsn/$session_db?charset=utf8mb4&parseTime=true&loc=Local", "drivername": "mysql", "dbtype": "mysql"},
    {"id": "data", "connstring": "$dsn/$session_db?charset=utf8mb4&parseTime=true&loc=Local", "drivername": "mysql", "dbtype": "mysql"}
  ]
}
EOF
  )
}

# write_log_config FILE LEVEL [console]
# The service's log to log/gnss-caster.log from LEVEL up, in pieces of
# 10 MB; with "console", INFO and up also to standard output.
write_log_config() {
  local file=$1 level=$2 console=${3:-}
  {
    echo "<logging>"
    if [ "$console" = console ]; then
      cat <<EOF
  <filter enabled="true">
    <tag>stdout</tag>
    <type>console</type>
    <level>INFO</level>
  </filter>
EOF
    fi
    cat <<EOF
  <filter enabled="true">
    <tag>file</tag>
    <type>file</type>
    <level>$level</level>
    <property name="filename">log/gnss-caster.log</property>
    <property name="format">[%D %T] [%L] (%S) %M</property>
    <property name="maxsize">10M</property>
  </filter>
</logging>
EOF
  } >"$file"
}
