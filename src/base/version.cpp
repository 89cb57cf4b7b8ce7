/*
 * Gives the library's version as the text of the VERSION macro, returned as is.
 */
#include "quorvex/version.h"

namespace quorvex {

const char* library_version()
{
    return VERSION;
}

}  // namespace quorvex
