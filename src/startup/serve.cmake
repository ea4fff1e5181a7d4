# Serving the router on the listen address until a shutdown signal.
kw_module(serve
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serve.cpp
  DEPS kw_http kw_util)
