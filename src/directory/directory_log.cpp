#include "directory/directory_log.h"

namespace orra::directory {

// Created on the first call; every later call returns that same logger.
log::Logger& HandlerLog() {
  static log::Logger& l = log::New("lib_handler");
  return l;
}

}  // namespace orra::directory
