target_link_libraries(sql_builder_bench PRIVATE gnss_data)
target_link_libraries(json_bench PRIVATE gnss_data)
# simdjson's DOM parser is a further reference for reading (benchmark only).
find_package(simdjson REQUIRED)
target_link_libraries(json_bench PRIVATE simdjson::simdjson)
target_link_libraries(super_value_bench PRIVATE gnss_data)
find_package(spdlog REQUIRED)
target_link_libraries(logfile_bench PRIVATE spdlog::spdlog)
# The DAO benchmark compares against the plain MariaDB connector.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_MARIADB REQUIRED IMPORTED_TARGET libmariadb)
target_link_libraries(dao_bench PRIVATE gnss_data PkgConfig::BENCH_MARIADB)
# The web benchmark's server (driven by bench/http_bench.sh with wrk and h2load).
add_executable(http_bench_server ${CMAKE_CURRENT_SOURCE_DIR}/http_bench_server.cc)
target_compile_options(http_bench_server PRIVATE ${GNSS_WARNINGS})
target_link_options(http_bench_server PRIVATE -Wl,--strip-debug)
target_link_libraries(http_bench_server PRIVATE gnss_web gnss_http)
# The WebSocket hub benchmark runs our server and hub beside a plain Beast relay.
target_link_libraries(ws_hub_bench PRIVATE gnss_ws gnss_http)
# Session reports from HTTP to rows, beside a plain prepared-statement loop.
target_link_libraries(account_auth_bench PRIVATE gnss_accounts PkgConfig::BENCH_MARIADB)
# The resident memory per stalled reader of a large static file.
target_link_libraries(file_stall_bench PRIVATE gnss_http)
# The hub alone, for the resident memory around a burst (bench/ws_burst_rss.py).
add_executable(ws_hub_rss_server ${CMAKE_CURRENT_SOURCE_DIR}/ws_hub_rss_server.cc)
target_compile_options(ws_hub_rss_server PRIVATE ${GNSS_WARNINGS})
target_link_options(ws_hub_rss_server PRIVATE -Wl,--strip-debug)
target_link_libraries(ws_hub_rss_server PRIVATE gnss_ws gnss_http)
