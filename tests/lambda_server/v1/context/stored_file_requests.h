// Checks of the two Store requests that store a generated file, made on the decoded messages
// so that a failure names the field that differs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hex.h"
#include "varnok/wire/store_v1.h"

namespace varnok::testing {

// A file the service should look up and then upload.
struct ExpectedFile {
  std::string filename;
  std::string contents;
  std::string md5_hex;  // the lookup's hash of the contents
};

// Whether `bytes` holds exactly `decoded`'s fields in their canonical order and nothing else.
template <class Message>
void expect_canonical(std::string_view bytes, const Message& decoded) {
  EXPECT_EQ(varnok::testing::to_hex(wire::store_v1::encode(decoded)),
            varnok::testing::to_hex(bytes))
      << "fields out of order, repeated, unknown or sent at their default";
}

// The FindFileInfos request that looks for an existing copy: by name, hash and length.
inline void expect_lookup_of(std::string_view bytes, const ExpectedFile& file) {
  absl::StatusOr<wire::store_v1::FindFileInfosRequest> query =
      wire::store_v1::decode_find_file_infos_request(bytes);
  ASSERT_TRUE(query.ok()) << query.status();
  ASSERT_TRUE(query->filter.has_value());
  const wire::store_v1::FileInfoFilter& filter = *query->filter;
  EXPECT_EQ(filter.filename, file.filename);
  ASSERT_TRUE(filter.hash.has_value());
  EXPECT_EQ(varnok::testing::to_hex(*filter.hash), file.md5_hex);
  EXPECT_TRUE(filter.ids.empty());
  EXPECT_EQ(filter.length, file.contents.size());
  expect_canonical(bytes, *query);
}

// The single StreamUploadedFile message that uploads a new file: its name and size with no id
// or creation time (the Store assigns them), and the whole contents as one chunk.
inline void expect_upload_of(std::string_view bytes, const ExpectedFile& file) {
  absl::StatusOr<wire::store_v1::StreamUploadedFileRequest> upload =
      wire::store_v1::decode_stream_uploaded_file_request(bytes);
  ASSERT_TRUE(upload.ok()) << upload.status();
  ASSERT_TRUE(upload->file_info.has_value());
  EXPECT_EQ(upload->file_info->id, "");
  EXPECT_EQ(upload->file_info->filename, file.filename);
  EXPECT_EQ(upload->file_info->size, file.contents.size());
  EXPECT_FALSE(upload->file_info->created_at.has_value());
  EXPECT_EQ(upload->chunk, file.contents);
  expect_canonical(bytes, *upload);
}

}  // namespace varnok::testing
