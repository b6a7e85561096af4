"""The password of a MongoDB connection string appears in no exception text
and no log line of ours, whatever goes wrong with the connection; and the
engine hands no path to a shell."""

import logging
import os
import re

import pytest

from conftest import clear_reference_caches
from mongo_wire_server import free_port

PASSWORD = "Pa55w0rd-Secret"


def texts_of(error):
    """Every text an exception carries, its causes and contexts included."""
    seen = []
    while error is not None and error not in seen:
        seen.append(error)
        error = error.__cause__ or error.__context__
    return [t for e in seen for t in (str(e), repr(e), *map(str, e.args), *getattr(e, "__notes__", []))]


@pytest.fixture
def fetch(detail, monkeypatch, caplog, capfd):
    """Fetches the instrument index from `uri`; returns every text that the
    failure (if any), the log and the process's output hold."""
    caplog.set_level(logging.DEBUG)

    def run(uri):
        monkeypatch.setenv("QUORBEL_MONGODB_URI", uri)
        clear_reference_caches()
        try:
            detail._get_all_instrument_index()
            failure = []
        except Exception as e:  # noqa: BLE001 - any kind; its text is what is checked
            failure = texts_of(e)
        finally:
            clear_reference_caches()
        out, err = capfd.readouterr()
        return failure, [caplog.text, out, err]

    return run


def test_unreachable_server(fetch):
    uri = f"mongodb://alice:{PASSWORD}@127.0.0.1:{free_port()}/?serverSelectionTimeoutMS=300"
    failure, output = fetch(uri)
    assert failure and any("No suitable servers" in t for t in failure)
    assert not [t for t in failure + output if PASSWORD in t]


@pytest.mark.parametrize("options", ["", "?authSource=admin", "?authMechanism=SCRAM-SHA-256", "?authMechanism=PLAIN"])
def test_login_to_the_wire_server(fetch, wire_server, options):
    uri = wire_server.uri.replace("mongodb://", f"mongodb://alice:{PASSWORD}@") + "/" + options
    failure, output = fetch(uri)
    assert not [t for t in failure + output if PASSWORD in t]


@pytest.mark.parametrize("tail", [
    "127.0.0.1:notaport/",             # the driver logs "Port could not be parsed" itself
    "/",                               # no host
    "127.0.0.1:1/?serverSelectionTimeoutMS=abc",
    "127.0.0.1:1/?tls=true&tlsCAFile=/nonexistent&serverSelectionTimeoutMS=300",
    "host1:1,host2:/",
])
def test_malformed_connection_strings(fetch, tail):
    failure, output = fetch(f"mongodb://alice:{PASSWORD}@{tail}")
    assert failure
    assert not [t for t in failure + output if PASSWORD in t]


def test_no_path_goes_through_a_shell():
    """Files are created, renamed and removed with system calls on the path
    itself; nothing of ours starts a shell or another program."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    shell = re.compile(r"\b(system|popen|execl|execlp|execv|execvp|posix_spawnp?)\(|shell\s*=\s*True|subprocess")
    found = []
    for directory, _, files in os.walk(root):
        for name in files:
            if name.endswith((".cpp", ".hpp", ".py")):
                with open(os.path.join(directory, name), encoding="utf-8") as f:
                    found += [f"{name}: {line.strip()}" for line in f if shell.search(line)]
    assert found == []
