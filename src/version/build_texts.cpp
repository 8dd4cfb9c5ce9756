/*
 * Supplies the three texts compiled in from macros, which GetInfo passes to ResolveInfo.
 */
#include "version/version.h"

namespace kelto::version {

BuildTexts BuildTimeTexts() { return {KELTO_VERSION, KELTO_COMMIT, KELTO_BUILD_DATE}; }

}  // namespace kelto::version
