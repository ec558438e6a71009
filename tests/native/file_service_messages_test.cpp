// The file service's messages through the binary codec: the bytes each
// request writes (presence of optional fields, negative numbers without
// zigzag) and how replies are read (defaults, repeated fields, entries in
// body order, the decode errors a reply can meet).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/wire/codec.hpp"
#include "file_service/file_service/v1/file_service.gen.hpp"
#include "file_service/google/protobuf/empty.gen.hpp"

namespace {

namespace wire = common::wire;
using namespace dezudad::file_service::v1;

// Iterates as unsigned char: with a signed char, bytes from 80 up would be negative and c >> 4
// would index before the digits.
std::string hex(std::string_view s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// hi holds the first digit of a pair, or -1 when none is pending. Characters other than 0-9 and
// A-F are skipped, which is how the spaces drop out, but lowercase digits would vanish the same
// way.
std::string unhex(std::string_view h) {
    std::string out;
    int hi = -1;
    for (char c : h) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out += static_cast<char>(hi * 16 + v);
            hi = -1;
        }
    }
    return out;
}

// Returns the error text, or "" on success, so that success and each failure are checked with the
// same kind of comparison.
template <class M>
std::string decode(std::string_view in, M& m) {
    std::string error;
    return wire::merge(in, m, wire::kFileServiceDialect, error) ? "" : error;
}

// Decodes into a fresh message that is then dropped. M appears only in the body, so callers have
// to name it.
template <class M>
std::string decode_error(std::string_view hexed) {
    M m;
    return decode(unhex(hexed), m);
}

TEST(FileServiceMessages, RequestsAtTheirDefaultsEncodeToNothing) {
    EXPECT_EQ(wire::encode(GetFileMetadataRequest{}), "");
    EXPECT_EQ(wire::encode(UploadFileRequest{}), "");
    EXPECT_EQ(wire::encode(ListDirectoryStreamRequest{}), "");
    EXPECT_EQ(wire::encode(DownloadFileRequest{}), "");
}

TEST(FileServiceMessages, RequestBytes) {
    ListDirectoryStreamRequest s;
    s.recursive = true;
    EXPECT_EQ(hex(wire::encode(s)), "10 01");
    s.recursive = false;
    s.max_results = -1;
    // Tag 20 is field 4 as a varint. -1 is written as its 64-bit two's complement, nine FF bytes
    // and 01; zigzag would have made it the single byte 01.
    EXPECT_EQ(hex(wire::encode(s)), "20 FF FF FF FF FF FF FF FF FF 01");
    s.max_results = 0;
    s.start_after = "";
    // Optional fields that are set get written even when empty or zero: 1A 00 is field 3 with
    // length 0, and 20 00 is field 4 with value 0. The plain bool, back at false, is left out.
    EXPECT_EQ(hex(wire::encode(s)), "1A 00 20 00");

    ListDirectoryContentsRequest c;
    c.max_results = -1;
    c.page_token = "";
    EXPECT_EQ(hex(wire::encode(c)), "10 FF FF FF FF FF FF FF FF FF 01 1A 00");

    DownloadFileRequest d;
    d.path = "a";
    d.offset = -1;
    EXPECT_EQ(hex(wire::encode(d)), "0A 01 61 10 FF FF FF FF FF FF FF FF FF 01");
    // The offset of 0 is still written, as 10 00, because it is set.
    d.offset = 0;
    d.length = 5;
    EXPECT_EQ(hex(wire::encode(d)), "0A 01 61 10 00 18 05");

    UploadFileRequest u;
    u.path = "p";
    u.if_content_sha256 = "h";
    u.if_not_exists = true;
    u.if_etag = "e";
    EXPECT_EQ(hex(wire::encode(u)), "0A 01 70 2A 01 68 30 01 3A 01 65");  // no field 3 for empty data
    // Starts over so that the fields set above don't show up in the next encoding.
    u = UploadFileRequest{};
    u.data = std::string("\x00\x01", 2);
    u.content_type = "";
    // Fields go out by number, not by order of assignment: content_type is field 2 and precedes
    // data, field 3.
    EXPECT_EQ(hex(wire::encode(u)), "12 00 1A 02 00 01");
}

TEST(FileServiceMessages, RepliesRead) {
    FileMetadata m;
    ASSERT_EQ(decode("", m), "");
    EXPECT_EQ(m, FileMetadata{});
    EXPECT_FALSE(m.content_sha256.has_value());

    // path twice (the second wins), file_size -1, content_sha256 present and empty.
    ASSERT_EQ(decode(unhex("0A 01 61 0A 01 62 10 FF FF FF FF FF FF FF FF FF 01 32 00"), m), "");
    EXPECT_EQ(m.path, "b");
    EXPECT_EQ(m.file_size, -1);
    ASSERT_TRUE(m.content_sha256.has_value());
    EXPECT_EQ(*m.content_sha256, "");

    DirectoryEntry e;
    // F8 06 is the varint 120 + (6 << 7) = 888, which is field 111 shifted by 3 with wire type 0.
    ASSERT_EQ(decode(unhex("10 02 F8 06 07"), e), "");  // is_directory as 2; unknown field 111 kept
    EXPECT_TRUE(e.is_directory);
    EXPECT_EQ(e.unknown_fields.size(), 1u);
    // The bool comes back normalized to 01, while the unknown field is written as it was read,
    // after the known one.
    EXPECT_EQ(hex(wire::encode(e)), "10 01 F8 06 07");

    // Three entries with the token between the second and the third.
    ListDirectoryContentsResponse r;
    // Contents and token are both length-delimited; the token's 12 01 74 splits the repeated
    // field, and the entries must still collect in one list, in order.
    ASSERT_EQ(decode(unhex("0A 03 0A 01 61 0A 03 0A 01 62 12 01 74 0A 05 0A 01 63 10 01"), r), "");
    ASSERT_EQ(r.contents.size(), 3u);
    EXPECT_EQ(r.contents[0].path, "a");
    EXPECT_EQ(r.contents[1].path, "b");
    EXPECT_EQ(r.contents[2].path, "c");
    EXPECT_TRUE(r.contents[2].is_directory);
    EXPECT_EQ(r.next_page_token, std::optional<std::string>("t"));

    DownloadFileResponse d;
    ASSERT_EQ(decode(unhex("0A 02 FF FE"), d), "");  // bytes: no UTF-8 check
    EXPECT_EQ(d.data, "\xFF\xFE");

    ::file_service::google::protobuf::Empty empty;
    // Empty declares no fields, so field 1 is unknown to it and is accepted.
    ASSERT_EQ(decode(unhex("08 01"), empty), "");
}

TEST(FileServiceMessages, DecodeErrors) {
    struct Case {
        const char* body;
        const char* text;
    };
    // The order of the checks shows here: 07 has field number 0 as well as wire type 7, and the
    // wire type is what gets reported. In "4B 54" a group opened as field 9 is closed as field 10.
    for (const Case& c : {
             Case{"00", "invalid field number"},
             Case{"07", "invalid wire type: 7"},
             Case{"3C", "invalid wire type: 4"},
             Case{"11 00 00 00 00 00 00 00 00", "wire type mismatch on field 2: expected 0, got 1"},
             Case{"08 01", "wire type mismatch on field 1: expected 2, got 0"},
             Case{"0A 05 61", "unexpected end of buffer"},
             Case{"10 80 80 80 80 80 80 80 80 80 80 01", "varint exceeded maximum length of 10 bytes"},
             Case{"0A 01 FF", "invalid UTF-8 in string field"},
             Case{"4B 54", "invalid end-group tag: field number 10"},
             Case{"4B", "unexpected end of buffer"},
         }) {
        EXPECT_EQ(decode_error<FileMetadata>(c.body), c.text) << c.body;
    }
    // An error inside an entry names the entry's own field number.
    EXPECT_EQ(decode_error<ListDirectoryContentsResponse>("0A 01 10"),
              "unexpected end of buffer");
    // The entry's tag 09 is field 1 with wire type 1. The mismatch is reported first, although the
    // eight bytes such a value needs are not there either.
    EXPECT_EQ(decode_error<ListDirectoryContentsResponse>("0A 02 09 00"),
              "wire type mismatch on field 1: expected 2, got 1");
}

TEST(FileServiceMessages, GroupDepthAndUnknownBudget) {
    // Builds n groups nested inside each other: all the starts, then all the ends. A depth of 100
    // is the deepest accepted.
    auto groups = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += '\x4B';  // field 9, start group
        for (int i = 0; i < n; ++i) s += '\x4C';  // field 9, end group
        return s;
    };
    FileMetadata m;
    EXPECT_EQ(decode(groups(100), m), "");
    FileMetadata m2;
    EXPECT_EQ(decode(groups(101), m2), "recursion limit exceeded");

    // The same byte serves as tag and as value, so each pair is one complete unknown field. A
    // million of them pass and one more fails.
    const std::string field(2, '\x48');  // field 9, varint 0x48
    std::string many;
    for (int i = 0; i < 1000000; ++i) many += field;
    FileMetadata m3;
    EXPECT_EQ(decode(many, m3), "");
    many += field;
    FileMetadata m4;
    EXPECT_EQ(decode(many, m4), "unknown field limit exceeded");
}

}  // namespace

#include "file-service-client/client.hpp"

namespace {

TEST(FileServiceMessages, UploadDataMessageIsTheEncodedMessageAroundTheCallersBytes) {
    namespace rpc = dezudad_file_service_client::rpc;
    // The sizes cover the cases of the length prefix: empty data, where the message encodes to
    // nothing and only the envelope header is left; a one-byte length; and 300, whose varint takes
    // two bytes (AC 02).
    for (std::string data : {std::string(), std::string("hi"), std::string(300, 'x')}) {
        std::vector<rpc::Payload> one;
        one.push_back(dezudad_file_service_client::upload_data_message(data));
        rpc::EnvelopeBody body(std::move(one));
        UploadFileRequest m;
        m.data = data;
        EXPECT_EQ(body.next_chunk(), std::optional<std::string>(rpc::envelope(wire::encode(m)))) << data.size();
    }
}

// The tag the download's reader and the upload's framing take from the
// tables: the bytes the encoder writes before the field's value.
TEST(FileServiceMessages, FieldTagsAreWhatTheEncoderWritesBeforeTheValue) {
    // One byte is the whole tag here because both field numbers are below 16: 0A for field 1 and,
    // further down, 1A for field 3.
    DownloadFileResponse d;
    d.data = "x";
    EXPECT_EQ(wire::encode(d).substr(0, 1),
              wire::field_tag(DownloadFileResponse_message_table, offsetof(DownloadFileResponse, data)));
    UploadFileRequest u;
    u.data = "x";
    EXPECT_EQ(wire::encode(u).substr(0, 1),
              wire::field_tag(UploadFileRequest_message_table, offsetof(UploadFileRequest, data)));
    EXPECT_EQ(wire::field_tag(UploadFileRequest_message_table, 1), "");  // no field is stored there
}

}  // namespace
