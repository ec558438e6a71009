// The generic half of the Python method engine: what every family's I/O
// methods do the same way, apart from sending.
//
//   bind_request   binds the arguments (common::py::bind) and converts each
//                  given one into its request field, in signature order, with
//                  the model classes' conversions (a TypeError becomes
//                  "argument '<name>': ..."); None leaves an optional
//                  parameter's field unset
//   wrap_reply     a decoded reply message into its Python class
//   wrap_items     the item lists of a listing's pages into one Python list
//
//   set_text       a string field (plain or optional) of a request, by index:
//                  how a client object's name fills a bound field
//   MethodSet      one class's generated methods; `methods_of` finds a
//                  class's set among a family's
//   make_client_class  a client class from its spec and its methods
//   row_entries    the fast-call functions of a hand-written table of rows
//                  (a client's accessors), one per row
//
// The REST families' engine (rest/py_method.hpp) adds the running of an
// operation's row through a family's pipeline (through the blocking bridge,
// bridge.hpp, on its runtime, runtime.hpp); a family adds what is its own:
// the fields its client objects fill from their names and its exception
// mapping.
#pragma once

#include <Python.h>

#include <cstddef>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/model/owned.hpp"
#include "common/model/table.hpp"
#include "common/py/args.hpp"
#include "common/py/module.hpp"

namespace common::py {

// The generated methods of one Python class (a family's method tables,
// build/gen/<family>-py/client.gen.cpp): each entry's name, function, flags
// and text signature, in the class's order.
struct MethodSet {
    const char* cls;
    const PyMethodDef* methods;
    std::size_t count;
};

// The set of class `cls` among `count` sets, or nullptr.
const MethodSet* methods_of(const MethodSet* sets, std::size_t count, const char* cls);

// What a client class is made of: its type name ("builtins.<Name>"), its
// documentation (nullptr: none), its objects' size and teardown, and its
// constructor (nullptr: not constructible from Python).
struct ClientClassSpec {
    const char* qualified;
    const char* doc;
    int basicsize;
    destructor dealloc;
    newfunc construct;
};

// A new immutable client class of `spec` with the methods `defs`, in order
// (copied into a table that lives as long as the class, that is the
// process). New reference, or nullptr with the error set.
PyObject* make_client_class(const ClientClassSpec& spec, const std::vector<PyMethodDef>& defs);

// One METH_FASTCALL | METH_KEYWORDS function per row of `Rows`, the I-th
// running `Run(Rows[I], ...)`; a C++ exception becomes the Python error.
// For methods that are rows of a hand-written table:
//
//   constexpr auto kEntries = row_entries<kAccessors, run_accessor>();
template <const auto& Rows, auto Run>
constexpr auto row_entries() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<_PyCFunctionFastWithKeywords, sizeof...(I)>{
            +[](PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) -> PyObject* {
                try {
                    return Run(Rows[I], self, args, static_cast<size_t>(nargs), kwnames);
                } catch (...) {
                    raise_from_current_exception();
                    return nullptr;
                }
            }...};
    }(std::make_index_sequence<std::size(Rows)>{});
}

// The most arguments a method binds.
inline constexpr Py_ssize_t kMaxMethodParams = 32;

// A method's parameters: its signature and the request field each parameter fills.
struct MethodParams {
    Signature signature;
    const std::uint16_t* fields;
};

// A new request of `table` filled from the arguments, or an empty holder
// with the Python error set.
common::model::OwnedMessage bind_request(const MethodParams& params, const common::model::MessageTable& table,
                                         PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Sets the string field `index` of `table` (plain, or optional: then set)
// in `msg` to `value`.
void set_text(const common::model::MessageTable& table, std::uint16_t index, void* msg, std::string value);

// A new object of the reply's Python class, the message moved into it (the
// moved-from message is freed here). New reference, or nullptr with an
// error set.
PyObject* wrap_reply(common::model::OwnedMessage reply);

// One Python list of new objects from the item lists (field `items`, a list
// of messages) of several pages, in order, each item moved once; what is
// left of the pages is freed on the reaper's thread. New reference, or
// nullptr with an error set.
PyObject* wrap_items(std::vector<common::model::OwnedMessage> pages, const common::model::FieldInfo& items);

}  // namespace common::py
