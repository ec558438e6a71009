"""The catalog family's exception classes."""
import pytest

import _client

NAMES = [
    "UnityCatalogError", "GenericError", "NotFoundError", "AlreadyExistsError",
    "PermissionDeniedError", "UnauthenticatedError", "InvalidParameterError",
    "RequestLimitError", "InternalServerError", "ServiceUnavailableError",
]


def test_exceptions_open_all_in_order():
    assert _client.__all__[:10] == NAMES


@pytest.mark.parametrize("name", NAMES)
def test_exception_class_shape(name):
    cls = getattr(_client, name)
    assert cls.__module__ == "uc_client"
    assert cls.__name__ == cls.__qualname__ == name
    assert issubclass(cls, Exception)
    if name != "UnityCatalogError":
        assert cls.__bases__ == (_client.UnityCatalogError,)
        for other in NAMES[1:]:
            if other != name:
                assert not issubclass(cls, getattr(_client, other))
    e = cls("m")
    assert e.args == ("m",) and str(e) == "m"


def test_documentation_texts():
    assert _client.UnityCatalogError.__doc__ == (
        "The base Python-facing exception from which all other errors subclass.")
    assert _client.GenericError.__doc__ == (
        "A Python-facing exception wrapping [uc_proto::Error::Generic].")
    assert _client.ServiceUnavailableError.__doc__ == (
        "Raised when the service is temporarily unavailable (TEMPORARILY_UNAVAILABLE).")


# ---- mapping of the family's error values (through the test build's hook)

import _client_pytest as hooks  # noqa: E402


@pytest.mark.parametrize("code, cls, text", [
    ("INVALID_PARAMETER_VALUE", "InvalidParameterError", "Invalid parameter: m"),
    ("UNAUTHENTICATED", "UnauthenticatedError", None),
    ("PERMISSION_DENIED", "PermissionDeniedError", None),
    ("RESOURCE_NOT_FOUND", "NotFoundError", "Resource not found: m"),
    ("RESOURCE_ALREADY_EXISTS", "AlreadyExistsError", None),
    ("REQUEST_LIMIT_EXCEEDED", "RequestLimitError", None),
    ("INTERNAL_ERROR", "InternalServerError", None),
    ("TEMPORARILY_UNAVAILABLE", "ServiceUnavailableError", None),
    ("SOMETHING_ELSE", "GenericError", "API error 400: [SOMETHING_ELSE] m"),
    ("resource_not_found", "GenericError", "API error 400: [resource_not_found] m"),
])
def test_api_errors_map_to_their_class_with_the_api_text_alone(code, cls, text):
    with pytest.raises(hooks.UnityCatalogError) as e:
        hooks.raise_error("api", 400, code, "m")
    assert type(e.value) is getattr(hooks, cls)
    assert len(e.value.args) == 1 and isinstance(e.value.args[0], str)
    if text is not None:
        assert str(e.value) == text
    assert "Debug source" not in str(e.value)
    assert e.value.__cause__ is None


@pytest.mark.parametrize("kind, text", [
    ("proto", 'Invalid Argument: bad "x"\n\nDebug source:\nInvalidArgument(\n    "bad \\"x\\"",\n)'),
    ("client", 'Generic error: boom\n\nDebug source:\nGeneric(\n    "boom",\n)'),
])
def test_other_errors_are_generic_with_the_debug_source(kind, text):
    arg = 'bad "x"' if kind == "proto" else "boom"
    with pytest.raises(hooks.GenericError) as e:
        hooks.raise_error(kind, arg)
    assert type(e.value) is hooks.GenericError
    assert e.value.args == (text,)


def test_a_ready_python_exception_passes_unchanged():
    exc = KeyError("k")
    with pytest.raises(KeyError) as e:
        hooks.raise_error("python", exc)
    assert e.value is exc


def test_a_url_error_is_a_value_error():
    with pytest.raises(ValueError) as e:
        hooks.raise_error("url", "relative URL without a base")
    assert type(e.value) is ValueError
    assert e.value.args == ("relative URL without a base",)
    assert not isinstance(e.value, hooks.UnityCatalogError)
