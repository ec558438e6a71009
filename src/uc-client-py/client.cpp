// The catalog family's client classes: "UnityCatalogClient", the per-resource
// clients ("SchemaClient", "TableClient", ...) and "TemporaryCredentialClient".
// Every class has one shape (an object holding a `Handle`); what differs is
// a row of the class table: name, documentation, how its names fill request
// fields, its accessors (hand-made here: they send nothing) and its I/O
// methods (generated from the schema, run by the engine; the four credential
// flows of "TemporaryCredentialClient" are written by hand in
// temporary_credentials.cpp).
#include "uc-client-py/client.hpp"

#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/py/args.hpp"
#include "common/py/convert.hpp"
#include "common/py/errors.hpp"
#include "common/py/module.hpp"
#include "common/py/once.hpp"
#include "common/url/url.hpp"
#include "uc-client-py/engine.hpp"
#include "uc-client-py/handle.hpp"
#include "uc-client-py/error.hpp"
#include "uc-client-py/temporary_credentials.hpp"

namespace uc_client_py::client {
namespace {

using engine::Handle;
using engine::Shape;

// Each value is the index of its row in kClasses, and the accessor rows name their owner and
// target by it. A new class needs its enumerator and its table row at the same position, before
// kClassCount, which sizes the table.
enum Cls : int {
    kUnityCatalog,
    kCatalog,
    kConnection,
    kCredential,
    kExternalLocation,
    kRecipient,
    kSchema,
    kShare,
    kTable,
    kTagPolicy,
    kVolume,
    kAgent,
    kAgentSkill,
    kFunction,
    kPolicy,
    kProvider,
    kRegisteredModel,
    kStagingTable,
    kTemporaryCredential,
    kClassCount,
};

// How an accessor makes its resource client's names.
enum class Build : std::uint8_t {
    Name,    // one name, unchanged
    // The result depends only on the joined text: "a.b" and "c" give "a.b.c", hence the names "a"
    // and "b.c".
    Join2,   // catalog and schema joined by "." and split again at the first "."
    Join3,   // three names joined by "." and split again at the first two "."
    // The child forms do no splitting, so a dot in the given name stays in that name.
    Child2,  // the parent's name, then the given one
    Child3,  // the parent's two names, then the given one
};

// One row is one Python method on the class `owner` that returns an object of the class `target`.
// The signature's two counts are equal in these rows, so each name is required and run_accessor
// can convert each bound argument without a null check.
struct Accessor {
    int owner;
    const char* name;
    const char* doc;
    common::py::Signature signature;
    int target;
    Build build;
};

// Named arrays give the signatures static storage to point at and let UC_ACCESSOR take the
// parameter count with std::size, so a list and its count cannot drift apart.
#define UC_NAMES(var, ...) const char* const var[] = {__VA_ARGS__};
// The order within a list matters: run_accessor reads the converted arguments by position, with
// the catalog first, then the schema, then the leaf.
UC_NAMES(kOneCatalog, "catalog_name")
UC_NAMES(kOneConnection, "connection_name")
UC_NAMES(kOneCredential, "credential_name")
UC_NAMES(kOneExternalLocation, "external_location_name")
UC_NAMES(kOnePolicy, "policy_name")
UC_NAMES(kOneProvider, "provider_name")
UC_NAMES(kOneRecipient, "recipient_name")
UC_NAMES(kOneShare, "share_name")
UC_NAMES(kOneStagingTable, "staging_table_name")
UC_NAMES(kOneTagPolicy, "tag_policy_name")
UC_NAMES(kTwoSchema, "catalog_name", "schema_name")
UC_NAMES(kThreeAgent, "catalog_name", "schema_name", "agent_name")
UC_NAMES(kThreeAgentSkill, "catalog_name", "schema_name", "agent_skill_name")
UC_NAMES(kThreeFunction, "catalog_name", "schema_name", "function_name")
UC_NAMES(kThreeRegisteredModel, "catalog_name", "schema_name", "registered_model_name")
UC_NAMES(kThreeTable, "catalog_name", "schema_name", "table_name")
UC_NAMES(kThreeVolume, "catalog_name", "schema_name", "volume_name")
UC_NAMES(kChildSchema, "schema_name")
UC_NAMES(kChildAgent, "agent_name")
UC_NAMES(kChildAgentSkill, "agent_skill_name")
UC_NAMES(kChildFunction, "function_name")
UC_NAMES(kChildRegisteredModel, "registered_model_name")
UC_NAMES(kChildTable, "table_name")
UC_NAMES(kChildVolume, "volume_name")
#undef UC_NAMES

#define UC_ACCESSOR(owner, name, params, doc_params, target, build) \
    {owner, name, name "($self, " doc_params ")\n--\n\n", {name, params, std::size(params), std::size(params)}, target, build}

const Accessor kAccessors[] = {
    UC_ACCESSOR(kUnityCatalog, "agent", kThreeAgent, "catalog_name, schema_name, agent_name", kAgent, Build::Join3),
    UC_ACCESSOR(kUnityCatalog, "agent_skill", kThreeAgentSkill, "catalog_name, schema_name, agent_skill_name",
                kAgentSkill, Build::Join3),
    UC_ACCESSOR(kUnityCatalog, "catalog", kOneCatalog, "catalog_name", kCatalog, Build::Name),
    UC_ACCESSOR(kUnityCatalog, "connection", kOneConnection, "connection_name", kConnection, Build::Name),
    UC_ACCESSOR(kUnityCatalog, "credential", kOneCredential, "credential_name", kCredential, Build::Name),
    UC_ACCESSOR(kUnityCatalog, "external_location", kOneExternalLocation, "external_location_name",
                kExternalLocation, Build::Name),
    UC_ACCESSOR(kUnityCatalog, "function", kThreeFunction, "catalog_name, schema_name, function_name", kFunction,
                Build::Join3),
    UC_ACCESSOR(kUnityCatalog, "policy", kOnePolicy, "policy_name", kPolicy, Build::Name),
    UC_ACCESSOR(kUnityCatalog, "provider", kOneProvider, "provider_name", kProvider, Build::Name),
    UC_ACCESSOR(kUnityCatalog, "recipient", kOneRecipient, "recipient_name", kRecipient, Build::Name),
    UC_ACCESSOR(kUnityCatalog, "registered_model", kThreeRegisteredModel,
                "catalog_name, schema_name, registered_model_name", kRegisteredModel, Build::Join3),
    UC_ACCESSOR(kUnityCatalog, "schema", kTwoSchema, "catalog_name, schema_name", kSchema, Build::Join2),
    UC_ACCESSOR(kUnityCatalog, "share", kOneShare, "share_name", kShare, Build::Name),
    UC_ACCESSOR(kUnityCatalog, "staging_table", kOneStagingTable, "staging_table_name", kStagingTable, Build::Name),
    UC_ACCESSOR(kUnityCatalog, "table", kThreeTable, "catalog_name, schema_name, table_name", kTable, Build::Join3),
    UC_ACCESSOR(kUnityCatalog, "tag_policy", kOneTagPolicy, "tag_policy_name", kTagPolicy, Build::Name),
    UC_ACCESSOR(kUnityCatalog, "volume", kThreeVolume, "catalog_name, schema_name, volume_name", kVolume,
                Build::Join3),
    UC_ACCESSOR(kCatalog, "schema", kChildSchema, "schema_name", kSchema, Build::Child2),
    UC_ACCESSOR(kSchema, "agent", kChildAgent, "agent_name", kAgent, Build::Child3),
    UC_ACCESSOR(kSchema, "agent_skill", kChildAgentSkill, "agent_skill_name", kAgentSkill, Build::Child3),
    UC_ACCESSOR(kSchema, "function", kChildFunction, "function_name", kFunction, Build::Child3),
    UC_ACCESSOR(kSchema, "registered_model", kChildRegisteredModel, "registered_model_name", kRegisteredModel,
                Build::Child3),
    UC_ACCESSOR(kSchema, "table", kChildTable, "table_name", kTable, Build::Child3),
    UC_ACCESSOR(kSchema, "volume", kChildVolume, "volume_name", kVolume, Build::Child3),
};
#undef UC_ACCESSOR

// The first line, closed by "--" and a blank line, follows CPython's convention for a text
// signature inside a docstring. It has to start with the class's short name to be recognised as
// one.
constexpr char kTemporaryCredentialDoc[] =
    "TemporaryCredentialClient(base_url, token=None)\n--\n\n"
    "Client for vending short-lived credentials for tables, volumes, and\n"
    "raw external paths governed by Unity Catalog.\n\n"
    "Construct directly with `TemporaryCredentialClient(base_url=...,\n"
    "token=...)`, or use the convenience helpers in\n"
    ":mod:`uc_client.obstore` to plug the credentials\n"
    "into the `obstore` Python library.";

// All of a row is fixed except `type`, which starts empty and caches the class object once type_of
// has made it; that is why the table is not const.
struct ClassDesc {
    const char* qualified;  // type name: "builtins.<Name>", or "<module>.<Name>"
    const char* doc;        // nullptr: no documentation
    // Copied into the Handle of each object that an accessor makes; client_new sets Shape::Root
    // itself.
    Shape shape;
    // When false, make_type passes no constructor, and objects of the class come from accessors
    // instead.
    bool constructible;     // built from (base_url, token=None)
    common::py::OnceSlot type;
};

// Rows are found by position and must stay in the order of Cls. A swapped pair would still
// compile, yet accessors would return the wrong class, and a missing row would leave a null
// `qualified` at the end.
ClassDesc kClasses[kClassCount] = {
    {"builtins.UnityCatalogClient", "UnityCatalogClient(base_url, token=None)\n--\n\n", Shape::Root, true, {}},
    {"builtins.CatalogClient", nullptr, Shape::One, false, {}},
    {"builtins.ConnectionClient", nullptr, Shape::One, false, {}},
    {"builtins.CredentialClient", nullptr, Shape::One, false, {}},
    {"builtins.ExternalLocationClient", nullptr, Shape::One, false, {}},
    {"builtins.RecipientClient", nullptr, Shape::One, false, {}},
    {"builtins.SchemaClient", nullptr, Shape::Two, false, {}},
    {"builtins.ShareClient", nullptr, Shape::One, false, {}},
    {"builtins.TableClient", nullptr, Shape::Three, false, {}},
    {"builtins.TagPolicyClient", nullptr, Shape::One, false, {}},
    {"builtins.VolumeClient", nullptr, Shape::Three, false, {}},
    {"builtins.AgentClient", nullptr, Shape::Three, false, {}},
    {"builtins.AgentSkillClient", nullptr, Shape::Three, false, {}},
    {"builtins.FunctionClient", nullptr, Shape::Three, false, {}},
    {"builtins.PolicyClient", nullptr, Shape::Policy, false, {}},
    {"builtins.ProviderClient", nullptr, Shape::One, false, {}},
    {"builtins.RegisteredModelClient", nullptr, Shape::Three, false, {}},
    {"builtins.StagingTableClient", nullptr, Shape::One, false, {}},
    {"uc_client.TemporaryCredentialClient", kTemporaryCredentialDoc, Shape::Root, true, {}},
};

// The classes the module carries, in registration order.
constexpr int kRegistered[] = {kCatalog,   kConnection,          kCredential,    kExternalLocation,
                               kRecipient, kSchema,              kShare,         kTable,
                               kTagPolicy, kTemporaryCredential, kUnityCatalog,  kVolume};

// Gives "TableClient" for "builtins.TableClient". The result points into the row's own string, so
// nothing is allocated. The same short name finds the generated methods, names the module
// attribute and appears in the abort message.
const char* short_name(const ClassDesc& c) {
    const char* dot = std::strrchr(c.qualified, '.');
    return dot ? dot + 1 : c.qualified;
}

// The Handle was built by placement new, so its destructor has to be called by hand before the
// memory goes. The type is read first because `self` is gone after tp_free, and it is released
// last because an instance of a heap type holds a reference to its type, through which tp_free
// itself is reached.
void client_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    engine::handle_of(self).~Handle();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// A new object of class `cls` holding `handle`. New reference, or nullptr.
PyObject* make_object(PyTypeObject* tp, Handle&& handle) {
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (obj == nullptr) return nullptr;
    try {
        new (&engine::handle_of(obj)) Handle(std::move(handle));
    } catch (...) {
        // No Handle lives in the object yet, so dropping it with Py_DECREF would make
        // client_dealloc destroy one that was never built. The memory and the type reference taken
        // by tp_alloc are given back directly instead, and the exception goes on to the caller.
        tp->tp_free(obj);
        Py_DECREF(tp);
        throw;
    }
    return obj;
}

// Declared early because the calls form a circle: run_accessor needs type_of, which reaches
// make_type, which needs the entries made from run_accessor.
PyObject* type_of(int cls);

// Cuts `text` at its first `parts - 1` dots; the last part keeps the rest.
void split(const std::string& text, int parts, std::string* out) {
    // `start` is where the next part begins; one past the end of the text means that no part is
    // left. For "a.b.c.d" and three parts it goes 0, 2, 4 and yields "a", "b", "c.d". For "a" and
    // two parts it becomes 2, beyond the size 1, so the second part is cleared. A start equal to
    // the size is still valid and gives an empty part, as after the dot in "a.".
    std::size_t start = 0;
    for (int i = 0; i < parts; ++i) {
        if (start > text.size()) {
            out[i].clear();
            continue;
        }
        std::size_t dot = i + 1 < parts ? text.find('.', start) : std::string::npos;
        if (dot == std::string::npos) {
            out[i] = text.substr(start);
            start = text.size() + 1;
        } else {
            out[i] = text.substr(start, dot - start);
            start = dot + 1;
        }
    }
}

// Builds the child client locally: bind and convert the names, derive the child's names as the
// row's `build` says, then make an object of the target class. Nothing checks here that the
// resource exists.
PyObject* run_accessor(const Accessor& a, PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Three is the longest parameter list among the accessor rows; a longer one needs both this
    // array and `given` enlarged.
    PyObject* bound[3];
    if (!common::py::bind(a.signature, args, nargsf, kwnames, bound)) return nullptr;
    std::string given[3];
    for (Py_ssize_t i = 0; i < a.signature.count; ++i) {
        if (!common::py::from_py(bound[i], given[i])) {
            common::py::name_argument_error(a.signature.names[i]);
            return nullptr;
        }
    }
    const Handle& parent = engine::handle_of(self);
    const ClassDesc& target = kClasses[a.target];
    // The child takes over the parent's service, so it uses the same base URL and transport
    // without parsing or connecting anew. Names that the build step does not set stay empty.
    Handle child{parent.service, target.shape, {}};
    switch (a.build) {
        case Build::Name: child.names[0] = std::move(given[0]); break;
        case Build::Join2: split(given[0] + "." + given[1], 2, child.names); break;
        // The names "main", "a.b" and "t" join to "main.a.b.t" and come back as "main", "a" and
        // "b.t". The joining itself supplies two dots, so split finds all three parts even when a
        // name is empty.
        case Build::Join3: split(given[0] + "." + given[1] + "." + given[2], 3, child.names); break;
        // Unlike Join2, this keeps the parent's name whole: the schema "c" of a catalog client
        // named "a.b" gets "a.b" and "c", where the root client's two-name accessor would give "a"
        // and "b.c".
        case Build::Child2:
            child.names[0] = parent.names[0];
            child.names[1] = std::move(given[0]);
            break;
        // Relies on the owner being the schema client, whose first two names are the catalog and
        // the schema.
        case Build::Child3:
            child.names[0] = parent.names[0];
            child.names[1] = parent.names[1];
            child.names[2] = std::move(given[0]);
            break;
    }
    // Some target classes are not among kRegistered, so this call may be the one that creates the
    // type.
    PyObject* tp = type_of(a.target);
    if (tp == nullptr) {
        // A class made on first use that cannot be made: the cause is
        // reported as unraisable and the call aborts naming the class.
        PyErr_WriteUnraisable(nullptr);
        common::py::raise_abort(std::string("failed to create the type object of the class ") + short_name(target));
        return nullptr;
    }
    return make_object(reinterpret_cast<PyTypeObject*>(tp), std::move(child));
}

// A C method entry receives no pointer to its table row, so each row gets its own function at
// compile time. Entry i belongs to kAccessors[i], and make_type relies on the two sharing their
// indexes.
constexpr auto kAccessorEntries = common::py::row_entries<kAccessors, run_accessor>();

// The order fixes the positions read in client_new: bound[0] is the URL and bound[1] the token.
// The counts 2 and 1 in its signatures make only the first one required.
const char* const kConstructorNames[] = {"base_url", "token"};

// `UnityCatalogClient(base_url, token=None)` and
// `TemporaryCredentialClient(base_url, token=None)`: the transport client
// first, then the base URL parsed as an absolute URL (ValueError with the
// parser's text alone), then the trailing-slash rule.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Python calls this through a C slot, which a C++ exception must not cross; the handler turns
    // it into a Python error.
    try {
        static common::py::Signature sig_ucc{"UnityCatalogClient", kConstructorNames, 2, 1};
        static common::py::Signature sig_tcc{"TemporaryCredentialClient", kConstructorNames, 2, 1};
        // Only the signature depends on the class; the rest of the construction is shared. Looking
        // with peek is enough, as it never creates the type.
        const bool is_ucc = type == reinterpret_cast<PyTypeObject*>(kClasses[kUnityCatalog].type.peek());
        PyObject* bound[2];
        if (!common::py::bind(is_ucc ? sig_ucc : sig_tcc, args, kwargs, bound)) return nullptr;
        std::string base_url;
        if (!common::py::from_py(bound[0], base_url)) {
            common::py::name_argument_error("base_url");
            return nullptr;
        }
        std::optional<std::string> token;
        // An omitted token and an explicit None both lead to the unauthenticated client. An empty
        // string is still a token and takes the other branch.
        if (bound[1] != nullptr && bound[1] != Py_None) {
            token.emplace();
            if (!common::py::from_py(bound[1], *token)) {
                common::py::name_argument_error("token");
                return nullptr;
            }
        }
        // Made before the URL is parsed, so an exception from here is reported ahead of a
        // malformed base URL.
        dezudad_http::CloudClient cloud = token ? dezudad_http::CloudClient::new_with_token(std::move(*token))
                                                : dezudad_http::CloudClient::new_unauthenticated();
        auto url = common::url::Url::parse(base_url);
        if (!url) {
            return error::into_py_err(error::PyUnityCatalogError::Url{std::string(common::url::error_text(url.error()))});
        }
        // The service constructor turns a path such as "/api" into "/api/". Without that slash,
        // joining a relative path would replace "api" instead of going below it. A root client has
        // no names of its own.
        Handle handle{rest::ServiceClientBase(std::move(cloud), std::move(url).value()), Shape::Root, {}};
        return make_object(type, std::move(handle));
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

// Run through the class's once-slot by type_of, which keeps the result. The method table is put
// together in two passes: the first copies the class's own methods and holds back those tied to a
// child accessor, the second places these beside their accessor.
PyObject* make_type(int cls) {
    ClassDesc& c = kClasses[cls];
    // Method table, in the class's order: first the generated methods on the
    // resource itself, then per child accessor the accessor and the methods
    // that create and list that child ("table", "create_table",
    // "list_tables").
    std::vector<PyMethodDef> defs;
    std::vector<const PyMethodDef*> generated;
    // A class without generated methods may have no set, and then only accessors and hand-written
    // methods fill its table.
    if (const common::py::MethodSet* set = engine::methods_of(short_name(c))) {
        for (std::size_t i = 0; i < set->count; ++i) generated.push_back(&set->methods[i]);
    }
    // Moves one held-back method into the table and does nothing when no method has that name,
    // since not every child can be created or listed. It returns straight after the erase, which
    // invalidates the iterator. It captures `generated` by reference, so it works on the shortened
    // list assigned after the first pass.
    auto take = [&](const std::string& name) {
        for (auto it = generated.begin(); it != generated.end(); ++it) {
            if (name == (*it)->ml_name) {
                defs.push_back(**it);
                generated.erase(it);
                return;
            }
        }
    };
    // Indexes are kept rather than pointers because the same number also selects the entry
    // function.
    std::vector<std::size_t> accessors;
    for (std::size_t i = 0; i < std::size(kAccessors); ++i) {
        if (kAccessors[i].owner == cls) accessors.push_back(i);
    }
    std::vector<const PyMethodDef*> children;
    for (const PyMethodDef* e : generated) {
        bool child = false;
        for (std::size_t i : accessors) {
            std::string n = kAccessors[i].name;
            // Whole names are compared, so the accessor "agent" claims "create_agent" but not
            // "create_agent_skill". The plural is a bare "s": a method whose plural is formed
            // otherwise does not match and stays among the class's own methods.
            child = child || e->ml_name == "create_" + n || e->ml_name == "list_" + n + "s";
        }
        if (!child) defs.push_back(*e);
        else children.push_back(e);
    }
    // From here the list holds only methods that matched an accessor of this class. The loop below
    // asks for the same two names per accessor, so with unique method names it places every one of
    // them.
    generated = std::move(children);
    for (std::size_t i : accessors) {
        // For the catalog client this yields "schema", followed by "create_schema" and
        // "list_schemas" where these exist. The flags must agree with the parameters of
        // run_accessor, because the cast hides the real function type from the compiler and
        // CPython picks the calling form by the flags alone.
        defs.push_back(PyMethodDef{kAccessors[i].name,
                                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kAccessorEntries[i])),
                                   METH_FASTCALL | METH_KEYWORDS, kAccessors[i].doc});
        take(std::string("create_") + kAccessors[i].name);
        take(std::string("list_") + kAccessors[i].name + "s");
    }
    // The credential flows are written by hand: a lookup, then the request.
    if (cls == kTemporaryCredential) {
        for (const PyMethodDef& d : temporary_credentials::methods()) defs.push_back(d);
    }
    // The size covers the whole ClientObject, so that tp_alloc reserves the room in which
    // make_object builds the Handle.
    return common::py::make_client_class({c.qualified, c.doc, static_cast<int>(sizeof(engine::ClientObject)),
                                          &client_dealloc, c.constructible ? &client_new : nullptr},
                                         defs);
}

// Returns the cached class when there is one and otherwise makes it through the slot. Classes in
// kRegistered are made at registration; the others, such as "FunctionClient", wait for the first
// accessor call that returns one. A null result means the class could not be made.
PyObject* type_of(int cls) {
    ClassDesc& c = kClasses[cls];
    if (PyObject* t = c.type.peek()) return t;
    return c.type.get([cls] { return make_type(cls); });
}

}  // namespace

// Stops at the first class that cannot be made or added and returns false; names added before that
// are not taken back. The types are cached in kClasses rather than in the module, so a repeated
// registration adds the same class objects again.
bool register_classes(PyObject* module) {
    try {
        for (int cls : kRegistered) {
            PyObject* tp = type_of(cls);
            if (tp == nullptr || !common::py::add(module, short_name(kClasses[cls]), tp)) return false;
        }
        return true;
    } catch (...) {
        common::py::raise_from_current_exception();
        return false;
    }
}

}  // namespace uc_client_py::client
