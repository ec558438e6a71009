"""Enum classes: shape, cached value objects, lookup and reading, comparison."""
import copy
import operator
import pickle

import pytest

import _client_pytest as m
native = m

TableType, VolumeType = m.TableType, m.VolumeType


def test_class_shape():
    assert TableType.__module__ == "builtins"
    assert TableType.__name__ == TableType.__qualname__ == "TableType"
    assert TableType.__doc__ is None
    assert TableType.__bases__ == (object,)
    with pytest.raises(TypeError, match=r"^cannot create 'builtins.TableType' instances$"):
        TableType()
    with pytest.raises(TypeError):
        class Sub(TableType):  # noqa: F841
            pass


def test_values_numbers_and_text_forms():
    rows = [("TABLE_TYPE_UNSPECIFIED", 0), ("MANAGED", 1), ("EXTERNAL", 2), ("VIEW", 3),
            ("MATERIALIZED_VIEW", 4), ("STREAMING_TABLE", 5), ("FOREIGN", 7), ("METRIC_VIEW", 9)]
    names = [k for k, v in vars(TableType).items() if isinstance(v, TableType)]
    assert names == [n for n, _ in rows]
    for name, number in rows:
        v = getattr(TableType, name)
        assert type(v) is TableType
        assert int(v) == number
        assert repr(v) == str(v) == f"TableType.{name}"
    assert int(m.DataSourceFormat.LANCE) == 1000
    assert repr(m.ColumnTypeName.NULL) == "ColumnTypeName.NULL"


def test_one_object_per_value():
    assert TableType.VIEW is TableType.VIEW
    t = m.Table(table_type=TableType.VIEW)
    assert t.table_type is TableType.VIEW
    # Rebinding the class attribute does not change what getters hand out.
    original = TableType.VIEW
    try:
        TableType.VIEW = "other"
        assert m.Table(table_type=original).table_type is original
    finally:
        TableType.VIEW = original


@pytest.mark.parametrize("left, right, equal", [
    (TableType.VIEW, 3, True),
    (3, TableType.VIEW, True),
    (TableType.MANAGED, True, True),
    (TableType.VIEW, 3.0, False),
    (TableType.VIEW, 2**64, False),
    (TableType.VIEW, -2**64, False),
    (TableType.VIEW, "VIEW", False),
    (TableType.VIEW, None, False),
    (TableType.MANAGED, VolumeType.EXTERNAL, False),
    (TableType.FOREIGN, 6, False),
    (TableType.FOREIGN, 7, True),
    (m.DataSourceFormat.LANCE, 1000, True),
    (m.DataSourceFormat.LANCE, 14, False),
])
def test_equality_rules(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_equality_through_index_protocol_and_its_errors():
    class Index:
        def __init__(self, v):
            self.v = v

        def __index__(self):
            return self.v

    class Broken:
        def __index__(self):
            raise ValueError("nope")

    assert TableType.VIEW == Index(3)
    assert TableType.VIEW != Index(4)
    assert (TableType.VIEW == Index(2**70)) is False
    assert (TableType.VIEW == Broken()) is False  # the error is discarded


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
def test_ordering_is_refused(op):
    with pytest.raises(TypeError):
        op(TableType.VIEW, TableType.FOREIGN)
    with pytest.raises(TypeError):
        op(TableType.VIEW, 1)


@pytest.mark.parametrize("action", [
    hash, lambda v: {v: 1}, operator.index, hex, lambda v: [0, 1, 2][v],
    copy.copy, copy.deepcopy, pickle.dumps,
])
def test_no_hash_index_or_copy(action):
    with pytest.raises(TypeError):
        action(TableType.MANAGED)


def test_every_value_is_true():
    assert bool(TableType.TABLE_TYPE_UNSPECIFIED) is True
    assert bool(m.HistoryStatus.DISABLED) is True


def test_required_and_optional_lookup_of_raw_numbers():
    t = native.raw_table(6, 14, 99)
    assert t.table_type is TableType.TABLE_TYPE_UNSPECIFIED
    assert t.data_source_format is m.DataSourceFormat.DATA_SOURCE_FORMAT_UNSPECIFIED
    assert t.columns[0].type_name is m.ColumnTypeName.COLUMN_TYPE_NAME_UNSPECIFIED
    assert native.stored_numbers(t) == (6, 14)  # reading changes nothing
    assert native.raw_table(7, 1000, 0).table_type is TableType.FOREIGN
    assert native.raw_table(7, 1000, 0).data_source_format is m.DataSourceFormat.LANCE
    assert native.raw_data_object(5).history_data_sharing_status is None
    assert native.raw_data_object(0).history_data_sharing_status is m.HistoryStatus.DISABLED


def test_reading_value_objects():
    t = m.Table()
    t.table_type = TableType.VIEW
    assert native.stored_numbers(t)[0] == 3
    t.data_source_format = m.DataSourceFormat.LANCE
    assert native.stored_numbers(t)[1] == 1000
    for bad, text in [
        (3, "argument 'value': 'int' object is not an instance of 'TableType'"),
        (None, "argument 'value': 'None' is not an instance of 'TableType'"),
        (VolumeType.VIEW if hasattr(VolumeType, "VIEW") else VolumeType.EXTERNAL,
         "argument 'value': 'VolumeType' object is not an instance of 'TableType'"),
    ]:
        with pytest.raises(TypeError) as e:
            t.table_type = bad
        assert str(e.value) == text
        assert t.table_type is TableType.VIEW
    with pytest.raises(TypeError, match="^argument 'table_type': 'int' object"):
        m.Table(table_type=3)


def test_optional_enum_field():
    d = m.DataObject()
    assert d.history_data_sharing_status is None
    d.history_data_sharing_status = m.HistoryStatus.DISABLED
    assert d.history_data_sharing_status is m.HistoryStatus.DISABLED
    assert d != m.DataObject()
    assert "history_data_sharing_status: Some(DISABLED)" in repr(d)
    d.history_data_sharing_status = None
    assert d.history_data_sharing_status is None
    assert d == m.DataObject()
