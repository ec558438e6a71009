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
