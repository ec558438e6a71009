// The extension module `_client`: one flat module filled with the catalog,
// control-plane and file-service families, in that order, by a single
// execution step (multi-phase initialisation).
#include <Python.h>

#include "common/py/module.hpp"
#include "control-plane-client-py/register.hpp"
#include "file-service-client-py/register.hpp"
#include "uc-client-py/register.hpp"

#ifndef SDK_MODULE_INIT
#define SDK_MODULE_INIT PyInit__client
#endif
#ifdef SDK_TEST_HOOKS
#define SDK_MODULE_NAME "_client_pytest"
#else
#define SDK_MODULE_NAME "_client"
#endif

#ifdef SDK_TEST_HOOKS
// Test-only: functions that reach the native side (tests/pymod/).
bool register_test_hooks(PyObject* module);
#endif

namespace {

using RegisterFn = bool (*)(PyObject*);

#ifdef SDK_TEST_FAIL_CATALOG
// Test-only: the catalog family registers its names, then fails.
bool failing_catalog(PyObject* module) {
    if (!uc_client_py::register_module(module)) return false;
    PyErr_SetString(PyExc_RuntimeError, "injected catalog registration failure");
    return false;
}
constexpr RegisterFn kCatalog = failing_catalog;
#else
constexpr RegisterFn kCatalog = uc_client_py::register_module;
#endif

constexpr RegisterFn kFamilies[] = {
    kCatalog,
    dezudad_control_plane_client_py::register_module,
    file_service_client_py::register_module,
#ifdef SDK_TEST_HOOKS
    register_test_hooks,
#endif
};

int module_exec(PyObject* module) {
    try {
        if (!PyModule_Check(module)) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'module'",
                         Py_TYPE(module)->tp_name);
            return -1;
        }
        for (RegisterFn family : kFamilies) {
            if (!family(module)) return -1;
        }
        return 0;
    } catch (...) {
        common::py::raise_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    SDK_MODULE_NAME,
    "The SDK links each low-level client into one native extension. The pure\n"
    "Python packages re-export their own portion of this shared module.",
    0,        // no per-module state
    nullptr,  // no methods: the execution step adds every function
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* SDK_MODULE_INIT(void) {
    return PyModuleDef_Init(&module_def);
}
