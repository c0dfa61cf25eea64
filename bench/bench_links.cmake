target_link_libraries(sql_builder_bench PRIVATE gnss_data)
target_link_libraries(json_bench PRIVATE gnss_data)
find_package(spdlog REQUIRED)
target_link_libraries(logfile_bench PRIVATE spdlog::spdlog)
