"""Model classes: construction, attributes, conversions, copies, comparison
and repr, on the catalog's classes."""
import copy
import inspect
import pickle

import numpy
import pytest

import _client_pytest as m
native = m

CLASSES = m.catalog_classes()
Table, Column = m.Table, m.Column
Refresh = m.RefreshForeignCatalogResponse
Exists = CLASSES["GetTableExistsResponse"]
Privileges = CLASSES["PrivilegeAssignment"]
Dependency, DependencyList = CLASSES["Dependency"], CLASSES["DependencyList"]
TableDependency, FunctionDependency = CLASSES["TableDependency"], CLASSES["FunctionDependency"]

TABLE_FIELDS = [
    "name", "catalog_name", "schema_name", "table_type", "data_source_format", "columns",
    "storage_location", "view_definition", "view_dependencies", "owner", "comment",
    "properties", "storage_credential_name", "full_name", "created_at", "created_by",
    "updated_at", "updated_by", "deleted_at", "table_id",
]


# ---- class shape

def test_class_shape_and_signature():
    assert Table.__module__ == "builtins"
    assert Table.__name__ == Table.__qualname__ == "Table"
    assert Table.__doc__ == ""
    assert str(inspect.signature(Table)) == "(" + ", ".join(f"{f}=None" for f in TABLE_FIELDS) + ")"
    assert [n for n, v in vars(Table).items() if inspect.isdatadescriptor(v)] == TABLE_FIELDS
    assert all(getattr(Table, f).__doc__ is None for f in TABLE_FIELDS)
    assert Table.__hash__ is None
    with pytest.raises(TypeError):
        class Sub(Table):  # noqa: F841
            pass


def test_no_instance_dict_or_weakref():
    t = Table()
    with pytest.raises(AttributeError):
        t.other = 1
    with pytest.raises(AttributeError):
        t.__dict__
    import weakref
    with pytest.raises(TypeError):
        weakref.ref(t)


@pytest.mark.parametrize("action", [hash, lambda o: {o}, copy.copy, copy.deepcopy, pickle.dumps])
def test_no_hash_copy_or_pickle(action):
    with pytest.raises(TypeError):
        action(Table())


def test_deleting_an_attribute_is_refused():
    t = Table(name="a")
    with pytest.raises(AttributeError):
        del t.name
    assert t.name == "a"


# ---- binding

def test_positional_and_keyword_binding():
    t = Table("t", "c", "s")
    assert (t.name, t.catalog_name, t.schema_name) == ("t", "c", "s")
    assert Table.__new__(Table, "t") == Table(name="t")


@pytest.mark.parametrize("call, text", [
    (lambda: Table(*range(21)),
     "Table.__new__() takes from 0 to 20 positional arguments but 21 were given"),
    (lambda: Table("t", name="u"), "Table.__new__() got multiple values for argument 'name'"),
    (lambda: Table(nam="t"), "Table.__new__() got an unexpected keyword argument 'nam'"),
    (lambda: Table.__new__(Table, **{"nam": 1}),
     "Table.__new__() got an unexpected keyword argument 'nam'"),
])
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_first_wrong_argument_in_declaration_order_is_named():
    with pytest.raises(TypeError, match=r"^argument 'name': 'int' object is not an instance of 'str'$"):
        Table(comment=1, name=2)


# ---- field kinds: defaults, None, conversions

DEFAULTS = {
    "name": "", "catalog_name": "", "schema_name": "", "columns": [], "properties": {},
    "full_name": "",
}


def test_defaults():
    t = Table()
    for f in TABLE_FIELDS:
        if f in DEFAULTS:
            assert getattr(t, f) == DEFAULTS[f], f
        elif f == "table_type":
            assert t.table_type is m.TableType.TABLE_TYPE_UNSPECIFIED
        elif f == "data_source_format":
            assert t.data_source_format is m.DataSourceFormat.DATA_SOURCE_FORMAT_UNSPECIFIED
        else:
            assert getattr(t, f) is None, f
    assert Refresh().refreshed_at == 0 and Refresh().created == 0
    assert Exists().table_exists is False and Privileges().privileges == []
    assert Table(**{f: None for f in TABLE_FIELDS}) == Table()


# (class, field, good value, value read back, refused values as (value, exception, text))
KINDS = [
    ("string", Table, "name", "x", "x", [
        (1, TypeError, "'int' object is not an instance of 'str'"),
        (b"x", TypeError, "'bytes' object is not an instance of 'str'")]),
    ("optional string", Table, "owner", "", "", [
        (1, TypeError, "'int' object is not an instance of 'str'")]),
    ("int64", Refresh, "refreshed_at", -2**63, -2**63, [
        (2**63, OverflowError, None), (1.0, TypeError, None), ("1", TypeError, None)]),
    ("optional int64", Table, "created_at", 2**63 - 1, 2**63 - 1, [
        (2**63, OverflowError, None), (-2**63 - 1, OverflowError, None)]),
    ("int32", Refresh, "created", -2**31, -2**31, [
        (2**31, OverflowError, "out of range integral type conversion attempted"),
        (2**64, OverflowError, None), (1.5, TypeError, None)]),
    ("optional int32", Column, "position", 0, 0, [
        (2**31, OverflowError, "out of range integral type conversion attempted")]),
    ("bool", Exists, "table_exists", True, True, [
        (1, TypeError, "'int' object is not an instance of 'bool'"), (0, TypeError, None)]),
    ("optional bool", Column, "nullable", False, False, [(1, TypeError, None)]),
    ("list of strings", Privileges, "privileges", ("a", "b"), ["a", "b"], [
        ("ab", TypeError, "Can't extract `str` to `Vec`"),
        ({"a"}, TypeError, "'set' object is not an instance of 'Sequence'"),
        (["a", 1], TypeError, "'int' object is not an instance of 'str'"),
        ((x for x in ["a"]), TypeError, None)]),
    ("list of messages", Table, "columns", [Column(name="a")], [Column(name="a")], [
        ("ab", TypeError, None), ({"a": 1}, TypeError, None),
        ([Column(), 1], TypeError, "'int' object is not an instance of 'Column'"),
        ([Table()], TypeError, "'Table' object is not an instance of 'Column'")]),
    ("string map", Table, "properties", {"a": "1"}, {"a": "1"}, [
        ({"a": 1}, TypeError, "'int' object is not an instance of 'str'"),
        ({1: "a"}, TypeError, None), ([("a", "1")], TypeError, "'list' object is not an instance of 'dict'")]),
    ("nested message", Table, "view_dependencies", DependencyList(), DependencyList(), [
        (Column(), TypeError, "'Column' object is not an instance of 'DependencyList'")]),
]
PLAIN = {"string", "int64", "int32", "bool", "list of strings", "list of messages", "string map"}


@pytest.mark.parametrize("kind, cls, field, good, back, bad", KINDS, ids=[k[0] for k in KINDS])
def test_field_kind(kind, cls, field, good, back, bad):
    obj = cls(**{field: good})
    assert getattr(obj, field) == back
    before = getattr(obj, field)
    for value, exc, text in bad:
        # Constructor: the parameter is named; setter: "value"; the field keeps its value.
        with pytest.raises(exc) as e:
            cls(**{field: value})
        if exc is TypeError:
            assert str(e.value).startswith(f"argument '{field}': ")
            assert isinstance(e.value.__cause__, TypeError)
        if text is not None:
            assert str(e.value).endswith(text)
        with pytest.raises(exc) as e:
            setattr(obj, field, value)
        if exc is TypeError:
            assert str(e.value).startswith("argument 'value': ")
        assert getattr(obj, field) == before
    # None: the constructor's default everywhere; a setter refuses it for
    # plain kinds and unsets the others.
    assert cls(**{field: None}) == cls()
    if kind in PLAIN:
        with pytest.raises(TypeError, match="^argument 'value': 'None' is not an instance of"):
            setattr(obj, field, None)
        assert getattr(obj, field) == before
    else:
        setattr(obj, field, None)
        assert getattr(obj, field) is None


def test_integer_kinds_take_bool_and_index():
    class Index:
        def __index__(self):
            return 7

    c = Refresh(refreshed_at=True, created=Index())
    assert (c.refreshed_at, c.created) == (1, 7)
    assert type(c.refreshed_at) is int


def test_bool_kind_takes_numpy_bool():
    c = Exists(table_exists=numpy.bool_(True))
    assert c.table_exists is True
    c.table_exists = numpy.bool_(False)
    assert c.table_exists is False
    with pytest.raises(TypeError):
        Exists(table_exists=numpy.int64(1))


@pytest.mark.parametrize("where", ["ctor", "setter", "list item", "map key", "map value"])
def test_lone_surrogate_raises_unicode_encode_error_unchanged(where):
    s = "a\ud800"
    with pytest.raises(UnicodeEncodeError):
        if where == "ctor":
            Table(name=s)
        elif where == "setter":
            Table().owner = s
        elif where == "list item":
            Privileges(privileges=["ok", s])
        elif where == "map key":
            Table(properties={s: "v"})
        else:
            Table(properties={"k": s})


def test_sequence_iteration_errors_pass_unchanged_and_length_hint_is_only_a_hint():
    class Seq:
        def __init__(self, items, length):
            self.items, self.length = items, length

        def __len__(self):
            if isinstance(self.length, Exception):
                raise self.length
            return self.length

        def __getitem__(self, i):
            if i >= len(self.items):
                raise IndexError
            if isinstance(self.items[i], Exception):
                raise self.items[i]
            return self.items[i]

    assert Privileges(privileges=Seq(["a", "b"], 2**62)).privileges == ["a", "b"]
    assert Privileges(privileges=Seq(["a"], ValueError("no length"))).privileges == ["a"]
    with pytest.raises(KeyError):
        Privileges(privileges=Seq(["a", KeyError("boom")], 2))
    assert Privileges(privileges=b"").privileges == []
    with pytest.raises(TypeError):
        Privileges(privileges=b"x")


def test_dict_subclass_and_abc_sequence_are_accepted():
    import collections.abc

    class D(dict):
        pass

    class S(collections.abc.Sequence):
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            return "x"

    assert Table(properties=D(a="b")).properties == {"a": "b"}
    assert Privileges(privileges=S()).privileges == ["x"]
    import types
    with pytest.raises(TypeError):
        Table(properties=types.MappingProxyType({"a": "b"}))


# ---- copies

def test_getters_copy_out_and_setters_copy_in():
    t = Table(columns=[Column(name="a")], properties={"k": "v"})
    assert t.columns is not t.columns
    assert t.columns == t.columns
    t.columns[0].name = "x"
    t.columns.append(Column())
    t.properties["k2"] = "v2"
    assert [c.name for c in t.columns] == ["a"]
    assert t.properties == {"k": "v"}
    c = Column(name="a")
    t.columns = [c]
    c.name = "b"
    assert t.columns[0].name == "a"
    t.columns = t.columns + [Column(name="x")]
    assert [c.name for c in t.columns] == ["a", "x"]
    deps = DependencyList(dependencies=[Dependency()])
    t.view_dependencies = deps
    deps.dependencies = []
    assert len(t.view_dependencies.dependencies) == 1
    got = t.view_dependencies
    got.dependencies = []
    assert len(t.view_dependencies.dependencies) == 1


# ---- oneof

def test_oneof_members():
    d = Dependency(table=TableDependency(table_full_name="c.s.t"),
                   function=FunctionDependency(function_full_name="c.s.f"))
    assert d.table is None and d.function.function_full_name == "c.s.f"
    d.table = None
    assert d.function is not None
    d.function = None
    assert d.function is None and d == Dependency()
    d.table = TableDependency()
    assert d.table == TableDependency() and d.function is None
    assert Dependency() != Dependency(table=TableDependency())
    with pytest.raises(TypeError, match="^argument 'table': 'FunctionDependency' object"):
        Dependency(table=FunctionDependency())


# ---- comparison

def test_equality_rules():
    assert Table() == Table(view_dependencies=DependencyList())
    assert Table().view_dependencies is None
    assert Table(owner="") != Table()
    assert Column(nullable=False) != Column() and Column(position=0) != Column()
    t = Table(name="a")
    assert t == t and t == Table(name="a") and t != Table(name="b")
    assert (Table() == 0) is False and (Table() != 0) is True
    assert (Table() == Column()) is False and (Table() != Column()) is True
    assert Table(properties={"a": "1", "b": "2"}) == Table(properties={"b": "2", "a": "1"})
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(Table(), op)(Table()) is NotImplemented
    with pytest.raises(TypeError):
        Table() < Table()


def test_raw_enum_number_takes_part_in_equality_until_written():
    t = native.raw_table(6, 0, 0)
    u = native.raw_table(0, 0, 0)
    assert t != u
    t.table_type = t.table_type
    assert t == u


# ---- repr

@pytest.mark.parametrize("obj, text", [
    (TableDependency(table_full_name="main.sales.orders"),
     'TableDependency { table_full_name: "main.sales.orders" }'),
    (Dependency(function=FunctionDependency(function_full_name="main.sales.f")),
     'Dependency { dependency: Some(Function(FunctionDependency { function_full_name: "main.sales.f" })) }'),
    (Dependency(), "Dependency { dependency: None }"),
    (DependencyList(dependencies=[Dependency()]),
     "DependencyList { dependencies: [Dependency { dependency: None }] }"),
    (Column(), 'Column { name: "", type_text: "", type_json: "", position: None, '
     "type_name: COLUMN_TYPE_NAME_UNSPECIFIED, type_precision: None, type_scale: None, "
     "type_interval_type: None, comment: None, nullable: None, partition_index: None, column_id: None }"),
    (Column(name="id", position=0, nullable=True),
     'Column { name: "id", type_text: "", type_json: "", position: Some(0), '
     "type_name: COLUMN_TYPE_NAME_UNSPECIFIED, type_precision: None, type_scale: None, "
     "type_interval_type: None, comment: None, nullable: Some(true), partition_index: None, column_id: None }"),
])
def test_repr_is_the_debug_text(obj, text):
    assert repr(obj) == text
    assert str(obj) == text


def test_table_repr():
    text = repr(Table())
    assert text.startswith('Table { name: "", catalog_name: "", schema_name: "", '
                           "table_type: TABLE_TYPE_UNSPECIFIED, data_source_format: "
                           "DATA_SOURCE_FORMAT_UNSPECIFIED, columns: [], storage_location: None, "
                           "view_definition: None, view_dependencies: MessageField::Unset, ")
    assert text.endswith("deleted_at: None, table_id: None }")
    assert "view_dependencies: MessageField::Set(DependencyList { dependencies: [] })" in repr(
        Table(view_dependencies=DependencyList()))
    assert "table_type: Unknown(6)" in repr(native.raw_table(6, 0, 0))


# ---- overlapping access

def test_overlapping_access_is_refused_and_leaves_the_object_idle():
    t = Table(name="a")
    # A write while a read holds the object.
    with pytest.raises(RuntimeError):
        native.while_held(t, lambda: setattr(t, "name", "b"), False)
    # Reads during a read are fine.
    assert native.while_held(t, lambda: t.name, False) == "a"
    # During a write: reads, repr and extraction fail, equality is NotImplemented.
    for action in (lambda: t.name, lambda: repr(t), lambda: native.stored_numbers(t),
                   lambda: Table(columns=[]).__class__(view_dependencies=None, columns=[t])):
        with pytest.raises((RuntimeError, TypeError)):
            native.while_held(t, action, True)
    assert native.while_held(t, lambda: t.__eq__(Table(name="a")), True) is NotImplemented
    # Nothing is left held.
    t.name = "c"
    assert t.name == "c"


def test_classes_made_on_first_use_from_many_threads_at_once():
    # A fresh process, so that the classes that the module does not carry are
    # still unmade; sixteen threads reach them at the same moment.
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent(f"""
        import sys, threading
        sys.path[:0] = {sys.path[:3]!r}
        import _client_pytest as m
        barrier = threading.Barrier(16)
        seen = []
        def work():
            barrier.wait()
            try:
                m.Table(view_dependencies=0)
            except TypeError:
                pass
            c = m.catalog_classes()
            seen.append((id(c["DependencyList"]), id(c["GetTableExistsResponse"]),
                         id(c["PolicyType"].POLICY_TYPE_ROW_FILTER)))
        threads = [threading.Thread(target=work) for _ in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len(seen) == 16 and len(set(seen)) == 1, seen
        print("ok")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_dead_objects_are_freed_also_in_a_forked_child():
    # Dead objects are destroyed on a thread of their own, in batches: memory
    # comes back (no growth over many rounds), and a child forked while that
    # thread exists gets one of its own (a lost thread or a lock held across
    # the fork would leak or hang here).
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent(f"""
        import os, sys
        sys.path[:0] = {sys.path[:3]!r}
        import _client_pytest as m

        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        def churn(rounds):
            for _ in range(rounds):
                items = [m.Table(name="x" * 2000, columns=[m.Column(name="c" * 500)]) for _ in range(2000)]
                del items

        # Under the sanitizers freed memory waits in their quarantine: only
        # the fork and the reaper's work are checked there.
        limit = float("inf") if os.environ.get("SDK_SANITIZER") else 120 * 2**20
        churn(3)
        start = rss()
        churn(60)  # about 300 MB if nothing came back; what waits is bounded
        assert rss() - start < limit, (start, rss())
        pid = os.fork()
        if pid == 0:
            start = rss()
            churn(60)
            os._exit(0 if rss() - start < limit else 1)
        _, status = os.waitpid(pid, 0)
        assert status == 0, status
        churn(3)
        print("ok")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
