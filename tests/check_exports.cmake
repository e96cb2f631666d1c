# Fails unless the shared library's dynamic symbol table defines exactly the
# daq_ functions of the public headers (daq_sdk.h, daq_sdk_ext.h) and nothing else.
execute_process(COMMAND nm -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
# One name a line, sorted: the nineteen of daq_sdk.h and those of daq_sdk_ext.h.
set(expected
  daq_basic_config
  daq_buffer_config
  daq_channel_enable_config
  daq_clear_buffer
  daq_collect_voltage_current_config
  daq_connect
  daq_disconnect
  daq_get_channel_data
  daq_get_connect_status
  daq_get_stats
  daq_iepe_coupling_config
  daq_io_config
  daq_io_get
  daq_io_set
  daq_mode_config
  daq_power_config
  daq_read_channel
  daq_sample_config
  daq_set_buffer_size
  daq_set_dump_directory
  daq_set_dump_enabled
  daq_set_log_function
  daq_strerror
  daq_trigger_fpga
  daq_trigger_io_set
  daq_version
  daq_wait_channels
)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n got: ${names}\n expected: ${expected}")
endif()
message(STATUS "exports: ${names}")
