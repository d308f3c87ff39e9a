/*
 * Saves the logger's current sinks before installing its own, so destruction can restore them.
 */
#include "support/log_capture.hpp"

namespace ktest {

LogCapture::LogCapture() : sink_(std::make_shared<korvane::log::CaptureSink>()), before_(korvane::log::sinks()) {
    korvane::log::set_sinks({sink_});
}

LogCapture::~LogCapture() { korvane::log::set_sinks(before_); }

}  // namespace ktest
