// "FileServiceClient": the constructor (base URL and optional token) and the
// nine blocking methods, each run on the family's runtime with the
// interpreter lock released, on its own copy of the native client.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "common/py/runtime.hpp"
#include "file-service-client/client.hpp"

namespace file_service_client_py::client {

// The family's runtime (refused in a forked child).
common::py::FamilyRuntime& runtime();

// Adds "FileServiceClient" to the module.
bool register_class(PyObject* module);

// The listing's collector behind `list_directory_stream`: the whole stream
// or its error, never a part of it. (The download's data is collected
// straight into its bytes object, in client.cpp.)
asio::awaitable<dezudad_file_service_client::ClientResult<std::vector<dezudad_file_service_client::fs::DirectoryEntry>>>
collect_listing(dezudad_file_service_client::FilesServiceConnectClient client,
                dezudad_file_service_client::fs::ListDirectoryStreamRequest request);

}  // namespace file_service_client_py::client
