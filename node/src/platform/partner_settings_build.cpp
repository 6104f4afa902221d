// Alone in its file so that the test build can link its own definition.
#include "partner_settings.hpp"

namespace zilvane::node {

PartnerSettings partner_settings() { return build_partner_settings(); }

}  // namespace zilvane::node
