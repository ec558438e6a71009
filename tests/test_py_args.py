"""The argument binder of methods (METH_FASTCALL | METH_KEYWORDS), through a
probe method of the test build."""
import pytest

import _client_pytest as m


@pytest.mark.parametrize("args, kwargs, bound", [
    (("u", "t"), {}, ("u", "t", None)),
    (("u",), {"token": "t", "limit": 3}, ("u", "t", 3)),
    ((), {"limit": 1, "token": "t", "base_url": "u"}, ("u", "t", 1)),
    (("u", "t", 5), {}, ("u", "t", 5)),
])
def test_binding(args, kwargs, bound):
    assert m.probe(*args, **kwargs) == bound


@pytest.mark.parametrize("args, kwargs, text", [
    (("u", "t", 1, 2), {}, "probe() takes from 2 to 3 positional arguments but 4 were given"),
    (("u",), {}, "probe() missing 1 required argument: 'token'"),
    ((), {}, "probe() missing 2 required arguments: 'base_url', 'token'"),
    (("u", "t"), {"limt": 1}, "probe() got an unexpected keyword argument 'limt'"),
    (("u", "t"), {"base_url": "v"}, "probe() got multiple values for argument 'base_url'"),
])
def test_binding_errors(args, kwargs, text):
    with pytest.raises(TypeError) as e:
        m.probe(*args, **kwargs)
    assert str(e.value) == text


def test_signature_from_the_method_documentation():
    import inspect
    assert str(inspect.signature(m.probe)) == "(base_url, token, limit=None)"
