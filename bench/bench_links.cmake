target_link_libraries(sql_builder_bench PRIVATE gnss_data)
target_link_libraries(json_bench PRIVATE gnss_data)
find_package(spdlog REQUIRED)
target_link_libraries(logfile_bench PRIVATE spdlog::spdlog)
# The DAO benchmark compares against the plain MariaDB connector.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_MARIADB REQUIRED IMPORTED_TARGET libmariadb)
target_link_libraries(dao_bench PRIVATE gnss_data PkgConfig::BENCH_MARIADB)
