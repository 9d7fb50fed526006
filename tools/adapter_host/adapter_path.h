/* Where adapter-host finds an adapter that the command line names. */
#pragma once

#include <string>

namespace adapter_host {

/* Turns the short names "tavrel" and "lite" into the adapters beside this
 * program: ../lib/libTavrel.so (../lib/libTavrelLite.so) in a build, else
 * the installed ../lib/tavrel/libTavrel.so; when neither exists, the first.
 * Any other text is returned unchanged as a path. */
std::string resolve_adapter_path(const std::string &name_or_path);

} /* namespace adapter_host */
