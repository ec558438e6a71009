// The five read-only result classes: "UploadFileResponse", "FileMetadata",
// "DirectoryMetadata", "DirectoryEntry" and "ListDirectoryContentsResponse".
// An object owns a copy of one reply message (its unknown fields dropped);
// every attribute is a getter that converts the stored field afresh, from
// the message's table row. The classes cannot be constructed from Python,
// subclassed or given new attributes, and define no equality or text form.
#pragma once

#include <Python.h>

#include <vector>

#include "file_service/file_service/v1/file_service.gen.hpp"

namespace file_service_client_py::results {

namespace fs = ::dezudad::file_service::v1;

// The class objects in registration order, each made on first need.
bool register_classes(PyObject* module);

// New objects around a reply (moved in); nullptr with an error set.
PyObject* wrap(fs::UploadFileResponse&& m);
PyObject* wrap(fs::FileMetadata&& m);
PyObject* wrap(fs::DirectoryMetadata&& m);
PyObject* wrap(fs::DirectoryEntry&& m);
PyObject* wrap(fs::ListDirectoryContentsResponse&& m);
// A new list of "DirectoryEntry" objects, or nullptr (nothing half made).
PyObject* wrap_entries(std::vector<fs::DirectoryEntry>&& entries);

}  // namespace file_service_client_py::results
