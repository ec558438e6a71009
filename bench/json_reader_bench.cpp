// Native half of bench/json_reader.py: reads a catalog listing page into the
// catalog's generated records (tables::v1::ListTablesResponse) with the record
// engine and reports throughput and the heap the records hold.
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

#include "common/model/read.hpp"
#include "uc/uc/tables/v1/tables.gen.hpp"

using tables::v1::ListTablesResponse;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <body file> <repeats>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    std::string body(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    int repeats = std::atoi(argv[2]);

    double best = 1e100;
    std::size_t tables = 0;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto page = common::model::from_json<ListTablesResponse>(body);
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
        auto page = common::model::from_json<ListTablesResponse>(body);
        held = mallinfo2().uordblks - before;
        if (page.value().tables.size() != tables) return 1;
    }
    std::printf("mb_per_s=%.1f held_bytes=%zu tables=%zu\n", body.size() / best / 1e6, held, tables);
    return 0;
}
