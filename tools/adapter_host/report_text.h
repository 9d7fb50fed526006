/* The report of a command as a person reads it: one line per export call,
 * marked ok or FAIL, with the records it gave indented below. */
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>

namespace adapter_host {

/* `report` is {"adapter", "command", "steps", "released", "ok"} as built by
 * the commands. Does not throw on a report of that shape. */
void print_report_text(const nlohmann::ordered_json &report, std::ostream &out);

} /* namespace adapter_host */
