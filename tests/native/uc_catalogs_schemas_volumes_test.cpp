// Golden tests of the catalog, schema and volume messages.
#include <gtest/gtest.h>

#include "uc/uc/catalogs/v1/catalogs.gen.hpp"
#include "uc/uc/schemas/v1/schemas.gen.hpp"
#include "uc/uc/volumes/v1/volumes.gen.hpp"
#include "uc_golden.hpp"

namespace {

using uc_golden::check_reads;
namespace m = common::model;

// Request bodies: built by reading the left side, written back (the right).
TEST(UcCatalogsWriter, RequestBodies) {
    // Rows pair a message table with input JSON and the expected outcome, whose prefix says what
    // is compared: "json:" the message written back, "debug:" its debug text, "error:" the refusal
    // message.
    const auto* CC = &catalogs::v1::CreateCatalogRequest_message_table;
    const auto* UC = &catalogs::v1::UpdateCatalogRequest_message_table;
    const auto* RF = &catalogs::v1::RefreshForeignCatalogRequest_message_table;
    const auto* CV = &volumes::v1::CreateVolumeRequest_message_table;
    // An empty string survives in `comment`, which tells it from an absent one, but is dropped
    // from the refresh request's `name`. Null reads as absent, whereas an explicit false is
    // written. For `volume_type` the unspecified name is left out, and a number with no known name
    // is kept as that number.
    check_reads({
        {CC, R"({"name":"main","comment":""})", R"(json:{"name":"main","comment":""})"},
        {CC, R"({"name":"main","comment":null})", R"(json:{"name":"main"})"},
        {UC, R"({"name":"main","clear_options":false})", R"(json:{"name":"main","clear_options":false})"},
        {UC, "{}", "json:{}"},
        {RF, R"({"name":""})", "json:{}"},
        {CV, R"({"catalog_name":"c","schema_name":"s","name":"v","volume_type":"MANAGED"})",
         R"(json:{"catalog_name":"c","schema_name":"s","name":"v","volume_type":"MANAGED"})"},
        {CV, R"({"name":"v","volume_type":"VOLUME_TYPE_UNSPECIFIED"})", R"(json:{"name":"v"})"},
        {CV, R"({"name":"v","volume_type":7})", R"(json:{"name":"v","volume_type":7})"},
    });
}

// A field is found by its snake_case or camelCase name; other spellings, such as "storage-root",
// are skipped as unknown fields. Both accepted spellings name the same field, so giving the two
// together is a duplicate.
TEST(UcCatalogsReader, Catalogs) {
    const auto* C = &catalogs::v1::Catalog_message_table;
    const auto* R = &catalogs::v1::RefreshForeignCatalogResponse_message_table;
    // Error columns count from 1 and are part of the expected text: the duplicate `storage_root`
    // is reported at column 33, the closing quote of the second key. Unlike the volume request's
    // type, an unspecified `catalog_type` is written back. Unknown enum numbers pass, but unknown
    // names and 1.0 are refused. Output follows the message's own field order, so `properties`
    // comes before `options` whatever the input order. 2147483648 is one more than a signed 32-bit
    // integer holds.
    check_reads({
        {C, R"({"catalogType":"FOREIGN_CATALOG"})", R"(json:{"catalog_type":"FOREIGN_CATALOG"})"},
        {C, R"({"catalog_type":null})", "json:{}"},
        {C, R"({"catalog_type":"CATALOG_TYPE_UNSPECIFIED"})", R"(json:{"catalog_type":"CATALOG_TYPE_UNSPECIFIED"})"},
        {C, R"({"catalog_type":9})", R"(json:{"catalog_type":9})"},
        {C, R"({"catalog_type":"foreign_catalog"})",
         "error:unknown variant `foreign_catalog`, there are no variants at line 1 column 34"},
        {C, R"({"catalog_type":1.0})",
         "error:invalid type: floating point `1.0`, expected a protobuf enum name string or integer value at line 1 "
         "column 20"},
        {C, R"({"storageRoot":"a"})", R"(json:{"storage_root":"a"})"},
        {C, R"({"StorageRoot":"a","storage-root":"b","storage_Root":"c"})", "json:{}"},
        {C, R"({"storageRoot":"a","storage_root":"b"})", "error:duplicate field `storage_root` at line 1 column 33"},
        {C, R"({"options":{},"options":{}})", "error:duplicate field `options` at line 1 column 23"},
        {C, R"({"options":{"a":"1"},"properties":{"a":"2"}})", R"(json:{"properties":{"a":"2"},"options":{"a":"1"}})"},
        {R, "{}", "json:{}"},
        {R, R"({"discoveredSchemas":3,"refreshedAt":"12","refreshed_at_x":1})",
         R"(json:{"discovered_schemas":3,"refreshed_at":"12"})"},
        {R, R"({"refreshed_at":null})", "json:{}"},
        {R, R"({"discovered_schemas":2147483648})",
         "error:invalid value: integer `2147483648`, expected a 32-bit integer as integer, string, float, or "
         "null at line 1 column 32"},
    });
}

// Repeats and nulls are treated differently inside a map and at field level: a repeated map key
// keeps the last value and a null map value is an error, while a repeated field is refused and a
// null field counts as absent.
TEST(UcCatalogsReader, SchemasAndVolumes) {
    const auto* S = &schemas::v1::Schema_message_table;
    // A volume can also be read from an array, matched to fields by position: ["n","c","s"] fills
    // `name`, `catalog_name` and `schema_name`, and the missing rest stays unset.
    const auto* V = &volumes::v1::Volume_message_table;
    // The debug text shows what the JSON leaves out: unset plain strings print as "" and unset
    // optional fields as None, and enum number 7 prints as Unknown(7). The last row has sixteen
    // elements for fifteen fields, yet the error is about the first element, because its type is
    // checked before the surplus is reached.
    check_reads({
        {S, R"({"properties":{"a":"1","a":"2"}})", R"(json:{"properties":{"a":"2"}})"},
        {S, R"({"properties":{"a":null}})", "error:invalid type: null, expected a string at line 1 column 23"},
        {S, R"({"comment":"","name":null})", R"(json:{"comment":""})"},
        {S, R"({"created_at":null})", "json:{}"},
        {S, R"({"name":"s","catalog_name":"c","full_name":"c.s"})",
         R"(debug:Schema { name: "s", catalog_name: "c", full_name: "c.s", comment: None, properties: {}, )"
         R"(owner: None, created_at: None, created_by: None, updated_at: None, updated_by: None, schema_id: None, )"
         R"(storage_root: None, storage_location: None })"},
        {V, R"({"volume_type":"managed"})",
         "error:invalid value: string \"managed\", expected a known enum variant name at line 1 column 24"},
        {V, R"({"volume_type":null})", "json:{}"},
        {V, R"({"volumeId":"x"})", R"(json:{"volume_id":"x"})"},
        {V, R"({"VolumeId":"x"})", "json:{}"},
        {V, R"({"volume_type":7})", "debug:Volume { name: \"\", catalog_name: \"\", schema_name: \"\", full_name: "
                                    "\"\", storage_location: \"\", volume_id: \"\", volume_type: Unknown(7), owner: "
                                    "None, comment: None, created_at: None, created_by: None, updated_at: None, "
                                    "updated_by: None, browse_only: None, metastore_id: None }"},
        {V, R"(["n","c","s"])", R"(json:{"name":"n","catalog_name":"c","schema_name":"s"})"},
        {V, R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16])", "error:invalid type: integer `1`, expected a string or null at line 1 column 2"},
    });
}

}  // namespace
