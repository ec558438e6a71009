// FilesServiceConnectClient's own checks: an upload whose data message would
// reach 2 GiB is refused before anything is read or sent.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "file-service-client/client.hpp"

namespace {

namespace fsc = dezudad_file_service_client;

TEST(FileServiceClient, AnUploadOfTwoGibibytesIsRefusedBeforeSending) {
    // Address space only: the pages are never touched when the check holds.
    constexpr std::size_t kData = (std::size_t{1} << 31) - 6;  // tag + 5-byte length + data = 2^31
    void* p = ::mmap(nullptr, kData, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto base = fsc::uri::parse("http://127.0.0.1:9/");
    ASSERT_TRUE(base);
    fsc::FilesServiceConnectClient client(dezudad_http::CloudClient::new_unauthenticated(), *base);
    common::runtime::RuntimeSlot slot(1);
    std::string err;
    common::runtime::Runtime* rt = slot.get(&err);
    ASSERT_NE(rt, nullptr) << err;

    fsc::fs::UploadFileRequest first;
    first.path = "/big";
    std::vector<fsc::rpc::Payload> messages;
    messages.emplace_back(fsc::encode_request(first).value());
    messages.push_back(fsc::upload_data_message(std::string_view(static_cast<const char*>(p), kData)));
    ASSERT_EQ(messages[1].size(), std::uint64_t{1} << 31);
    auto got = common::runtime::run_blocking(*rt, client.upload_file(std::move(messages)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "resource_exhausted: request message of 2147483648 bytes exceeds the 2 GiB protobuf limit");
    ::munmap(p, kData);
}

}  // namespace
