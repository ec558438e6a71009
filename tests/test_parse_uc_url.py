"""parse_uc_url: catalog reference URLs as a kind and a dict of texts, or
GenericError with the parser's message."""
import inspect

import pytest

import _client


def vol(c, s, v, p=""):
    return ("volume", {"catalog": c, "schema": s, "volume": v, "path": p})


@pytest.mark.parametrize("text,expected", [
    ("uc:///Volumes/main/default/files", vol("main", "default", "files")),
    ("uc:///Volumes/main/default/files/a/b.csv", vol("main", "default", "files", "a/b.csv")),
    ("uc:///Volumes/main/default/files//a//b.csv/", vol("main", "default", "files", "a/b.csv")),
    ("vol+dbfs:/Volumes/main/default/files/dir/x.txt", vol("main", "default", "files", "dir/x.txt")),
    ("vol+dbfs:Volumes/main/default/files", vol("main", "default", "files")),
    ("vol+dbfs:///Volumes/main/default/files", vol("main", "default", "files")),
    ("UC:///volumes/a/b/c", vol("a", "b", "c")),
    ("uc:///VOLUMES/a/b/c", vol("a", "b", "c")),
    ("uc:/Volumes/a/b/c", vol("a", "b", "c")),
    ("uc:///Volumes/a/b/c?x=1#f", vol("a", "b", "c")),
    ("uc:///Volumes/my%20cat/s/v", vol("my cat", "s", "v")),
    ("uc:///Volumes/c/s/v/a%20b", vol("c", "s", "v", "a%20b")),
    ("uc:///Volumes/c/s/v/a b", vol("c", "s", "v", "a%20b")),
    ("uc:///Volumes/a/b/c/../d", vol("a", "b", "d")),
    ("vol+dbfs:/Volumes/a/b/c/../d", vol("a", "b", "c", "../d")),
    ("uc:///Tables/main/default/t", ("table", {"catalog": "main", "schema": "default", "table": "t"})),
    ("s3://bucket/key", ("path", {"url": "s3://bucket/key"})),
    ("FILE:///tmp/x", ("path", {"url": "file:///tmp/x"})),
    ("https://h/p?q#f", ("path", {"url": "https://h/p?q#f"})),
])
def test_accepted(text, expected):
    assert _client.parse_uc_url(text) == expected


@pytest.mark.parametrize("text,message", [
    ("VOL+DBFS:/Volumes/a/b/c", "unsupported URL scheme `vol+dbfs` (expected `uc`, `vol+dbfs`, or a cloud scheme "
                                "like `s3`/`gs`/`abfss`)"),
    ("ftp://host/x", "unsupported URL scheme `ftp`"),
    ("not a url", "could not parse `not a url`: relative URL without a base"),
    ("uc:///Tables/main/default/t/u", "invalid uc URL `uc:///Tables/main/default/t/u`: `uc:///Tables/<catalog>/"
                                      "<schema>/<table>` requires exactly three name segments"),
    ("uc:///Tables/main/default", "requires exactly three name segments"),
    ("uc:///Volumes/%FF/s/v", "invalid percent-encoding in `%FF`: invalid utf-8 sequence of 1 bytes from index 0"),
    ("uc://host/Volumes/a/b/c", "got host `host`"),
    ("uc:///", "invalid uc URL `uc:///`: empty path; expected `/Volumes/...` or `/Tables/...`"),
    ("vol+dbfs:", "invalid vol+dbfs URL `vol+dbfs:`: empty path"),
    ("vol+dbfs:/Volumes/a/b", "invalid vol+dbfs URL `vol+dbfs:/Volumes/a/b`: `uc:///Volumes/<catalog>/<schema>/"
                              "<volume>[/<path>]` requires all three names"),
    ("vol+dbfs:/Tables/a/b/c", "expected `vol+dbfs:/Volumes/<catalog>/<schema>/<volume>[/<path>]`"),
    ("uc:///Models/a/b/c", "unknown securable kind `Models`; expected `Volumes` or `Tables` (case-insensitive)"),
])
def test_refused(text, message):
    with pytest.raises(_client.GenericError) as e:
        _client.parse_uc_url(text)
    assert isinstance(e.value, _client.UnityCatalogError)
    text_ = str(e.value)
    assert text_.startswith("Invalid Argument: ")
    assert message in text_.split("\n\nDebug source:\n")[0]
    assert "InvalidArgument(" in text_


def test_argument_handling():
    with pytest.raises(TypeError):
        _client.parse_uc_url(url="s3://b")
    with pytest.raises(TypeError):
        _client.parse_uc_url()
    with pytest.raises(TypeError):
        _client.parse_uc_url("a", "b")
    with pytest.raises(TypeError, match="argument 'url'"):
        _client.parse_uc_url(b"s3://b")


def test_documentation():
    doc = _client.parse_uc_url.__doc__
    assert _client.parse_uc_url.__text_signature__ == "(url, /)"
    assert str(inspect.signature(_client.parse_uc_url)) == "(url, /)"
    lines = doc.split("\n")
    assert lines[0] == "Parse a Unity Catalog URL into a `(kind, payload)` tuple."
    assert lines[4] == '* ``"volume"`` \u2014 payload has `catalog`, `schema`, `volume`, `path` keys'
    assert lines[6] == '* ``"table"``  \u2014 payload has `catalog`, `schema`, `table` keys.'
    assert lines[7] == '* ``"path"``   \u2014 payload has a single `url` key carrying the raw cloud'
    assert lines[-1] == "invalid input."
