/*
 * Checks the number against the generated enum table before casting, so the cast can only yield a
 * declared value.
 */
#include "uc-proto/connection_type.hpp"

namespace uc_proto {

connections::v1::ConnectionType connection_type_from_py(std::int32_t number) {
    if (number != 0 && connections::v1::ConnectionType_enum_table.by_number(number) != nullptr) {
        return static_cast<connections::v1::ConnectionType>(number);
    }
    return connections::v1::ConnectionType::CONNECTION_TYPE_UNSPECIFIED;
}

}  // namespace uc_proto
