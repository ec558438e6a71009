// Native half of bench/json_reader.py: reads a catalog listing page into
// records with the record engine and reports throughput and the heap the
// records hold.
//
//   json_reader_bench <body file> <repeats>
//
// Prints one line: "mb_per_s=<best> held_bytes=<heap held by one page>".
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"

using namespace common::json;

namespace {

#define FIELD(T, m) [](void* p) -> void* { return &static_cast<T*>(p)->m; }

struct Column {
    std::string name;
    std::string type_text;
    std::string type_json;
    std::int32_t type_name = 0;
    std::optional<std::int32_t> type_precision;
    std::optional<std::int32_t> type_scale;
    std::optional<std::string> type_interval_type;
    std::optional<std::int32_t> position;
    std::optional<std::string> comment;
    std::optional<bool> nullable;
    std::optional<std::int32_t> partition_index;
};

struct Table {
    std::string name;
    std::string catalog_name;
    std::string schema_name;
    std::int32_t table_type = 0;
    std::int32_t data_source_format = 0;
    std::vector<Column> columns;
    std::optional<std::string> storage_location;
    std::optional<std::string> view_definition;
    std::optional<std::string> comment;
    std::map<std::string, std::string> properties;
    std::optional<std::string> owner;
    std::optional<std::int64_t> created_at;
    std::optional<std::string> created_by;
    std::optional<std::int64_t> updated_at;
    std::optional<std::string> updated_by;
    std::optional<std::string> table_id;
    std::string full_name;
};

struct ListTablesResponse {
    std::vector<Table> tables;
    std::optional<std::string> next_page_token;
};

constexpr EnumValue kTableTypes[] = {{"TABLE_TYPE_UNSPECIFIED", 0}, {"MANAGED", 1}, {"EXTERNAL", 2}, {"VIEW", 3}};
constexpr EnumDesc kTableType{"TableType", kTableTypes, 4};
constexpr EnumValue kFormats[] = {{"DATA_SOURCE_FORMAT_UNSPECIFIED", 0}, {"DELTA", 1}, {"ICEBERG", 2},
                                  {"PARQUET", 4}, {"CSV", 5}, {"JSON", 6}};
constexpr EnumDesc kFormat{"DataSourceFormat", kFormats, 6};
constexpr EnumValue kTypeNames[] = {{"COLUMN_TYPE_NAME_UNSPECIFIED", 0}, {"BOOLEAN", 1}, {"INT", 4}, {"LONG", 5},
                                    {"DOUBLE", 7}, {"DATE", 8}, {"TIMESTAMP", 9}, {"STRING", 10},
                                    {"DECIMAL", 12}};
constexpr EnumDesc kTypeName{"ColumnTypeName", kTypeNames, 9};

extern const RecordDesc kColumn;
extern const RecordDesc kTable;

const FieldDesc kColumnFields[] = {
    {"name", "name", "", Kind::string, FIELD(Column, name)},
    {"type_text", "type_text", "typeText", Kind::string, FIELD(Column, type_text)},
    {"type_json", "type_json", "typeJson", Kind::string, FIELD(Column, type_json)},
    {"type_name", "type_name", "typeName", Kind::enumeration, FIELD(Column, type_name), nullptr, &kTypeName,
     &kInt32EnumOps},
    {"type_precision", "type_precision", "typePrecision", Kind::optional_int32, FIELD(Column, type_precision)},
    {"type_scale", "type_scale", "typeScale", Kind::optional_int32, FIELD(Column, type_scale)},
    {"type_interval_type", "type_interval_type", "typeIntervalType", Kind::optional_string,
     FIELD(Column, type_interval_type)},
    {"position", "position", "", Kind::optional_int32, FIELD(Column, position)},
    {"comment", "comment", "", Kind::optional_string, FIELD(Column, comment)},
    {"nullable", "nullable", "", Kind::optional_bool, FIELD(Column, nullable)},
    {"partition_index", "partition_index", "partitionIndex", Kind::optional_int32, FIELD(Column, partition_index)},
};

const FieldDesc kTableFields[] = {
    {"name", "name", "", Kind::string, FIELD(Table, name)},
    {"catalog_name", "catalog_name", "catalogName", Kind::string, FIELD(Table, catalog_name)},
    {"schema_name", "schema_name", "schemaName", Kind::string, FIELD(Table, schema_name)},
    {"table_type", "table_type", "tableType", Kind::enumeration, FIELD(Table, table_type), nullptr, &kTableType,
     &kInt32EnumOps},
    {"data_source_format", "data_source_format", "dataSourceFormat", Kind::enumeration,
     FIELD(Table, data_source_format), nullptr, &kFormat, &kInt32EnumOps},
    {"columns", "columns", "", Kind::message_list, FIELD(Table, columns), &kColumn, nullptr, &kVectorOps<Column>},
    {"storage_location", "storage_location", "storageLocation", Kind::optional_string,
     FIELD(Table, storage_location)},
    {"view_definition", "view_definition", "viewDefinition", Kind::optional_string, FIELD(Table, view_definition)},
    {"comment", "comment", "", Kind::optional_string, FIELD(Table, comment)},
    {"properties", "properties", "", Kind::string_map, FIELD(Table, properties), nullptr, nullptr,
     &kMapOps<std::map<std::string, std::string>>},
    {"owner", "owner", "", Kind::optional_string, FIELD(Table, owner)},
    {"created_at", "created_at", "createdAt", Kind::optional_int64, FIELD(Table, created_at)},
    {"created_by", "created_by", "createdBy", Kind::optional_string, FIELD(Table, created_by)},
    {"updated_at", "updated_at", "updatedAt", Kind::optional_int64, FIELD(Table, updated_at)},
    {"updated_by", "updated_by", "updatedBy", Kind::optional_string, FIELD(Table, updated_by)},
    {"table_id", "table_id", "tableId", Kind::optional_string, FIELD(Table, table_id)},
    {"full_name", "full_name", "fullName", Kind::string, FIELD(Table, full_name)},
};

const FieldDesc kListFields[] = {
    {"tables", "tables", "", Kind::message_list, FIELD(ListTablesResponse, tables), &kTable, nullptr,
     &kVectorOps<Table>},
    {"next_page_token", "next_page_token", "nextPageToken", Kind::optional_string,
     FIELD(ListTablesResponse, next_page_token)},
};

const RecordDesc kColumn{"Column", kColumnFields, std::size(kColumnFields), &kCatalogDialect};
const RecordDesc kTable{"Table", kTableFields, std::size(kTableFields), &kCatalogDialect};
const RecordDesc kList{"ListTablesResponse", kListFields, std::size(kListFields), &kCatalogDialect};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <body file> <repeats>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int repeats = std::atoi(argv[2]);

    double best = 1e100;
    std::size_t tables = 0;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto page = from_slice<ListTablesResponse>(body, kList);
        auto stop = std::chrono::steady_clock::now();
        if (!page.ok()) {
            std::fprintf(stderr, "read failed: %s\n", page.error().text().c_str());
            return 1;
        }
        tables = page.value().tables.size();
        best = std::min(best, std::chrono::duration<double>(stop - start).count());
    }

    // Heap held by one page of records, the body not counted.
    malloc_trim(0);
    std::size_t before = mallinfo2().uordblks;
    std::size_t held = 0;
    {
        auto page = from_slice<ListTablesResponse>(body, kList);
        held = mallinfo2().uordblks - before;
        if (page.value().tables.size() != tables) return 1;
    }
    std::printf("mb_per_s=%.1f held_bytes=%zu tables=%zu\n", body.size() / best / 1e6, held, tables);
    return 0;
}
