// The methods of "TemporaryCredentialClient", in their class order:
// temporary_table_credential, temporary_volume_credential,
// temporary_path_credential, temporary_model_version_credential.
#pragma once

#include <Python.h>

#include <vector>

namespace uc_client_py::temporary_credentials {

std::vector<PyMethodDef> methods();

}  // namespace uc_client_py::temporary_credentials
