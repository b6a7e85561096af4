"""The instrument index at hand: `quorbel index serve` and `show`,
quorbel.instruments(), instrument files, and what an unreachable index says."""

import pandas as pd
import pytest

import quorbel
from conftest import clear_reference_caches
from mongo_wire_server import ServeCommand, free_port
from quorbel import cli
from quorbel.index_server import IndexServer, load_instruments

PASSWORD = "s3cret-Pass"

INSTRUMENTS = pd.DataFrame({
    "order_book_id": ["600000.XSHG", "000001.XSHE", "600519.XSHG"],
    "index": [0, 2, 1],
    "name": ["PF Bank", "PA Bank", None],
    "lot": [100, 100, 100],
})


@pytest.fixture
def engine_at(monkeypatch, detail):
    """Points the engine at a connection string, with fresh caches."""
    from quorbel import config

    monkeypatch.setattr(detail, "get_mongodb_uri", config.get_mongodb_uri)
    monkeypatch.setattr(detail, "DATABASE", config.DATABASE)
    monkeypatch.setattr(detail, "COLLECTION", config.COLLECTION)

    def point(uri):
        monkeypatch.setenv("QUORBEL_MONGODB_URI", uri)
        clear_reference_caches()

    yield point
    clear_reference_caches()


EXPECTED = {"order_book_id": ["600000.XSHG", "600519.XSHG", "000001.XSHE"], "row": [0, 1, 2],
            "name": ["PF Bank", None, "PA Bank"], "lot": [100, 100, 100]}


def test_serve_runs_until_ctrl_c_and_the_engine_reads_what_it_serves(engine_at, detail):
    served = ServeCommand().start()
    try:
        assert served.uri.startswith("mongodb://127.0.0.1:")
        engine_at(served.uri)
        index = detail._get_all_instrument_index()
        assert len(index) == 5000
        assert [index[i] for i in ("600000.XSHG", "688001.XSHG", "000001.XSHE")] == [0, 1, 2]
    finally:
        status, errors = served.stop()
    assert status == 0
    assert "Traceback" not in errors and "stopped" in errors and "5000 instruments" in errors


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_serve_from_a_file_and_show_it(engine_at, tmp_path, capsys, suffix):
    path = tmp_path / f"instruments{suffix}"
    if suffix == ".csv":
        INSTRUMENTS.to_csv(path, index=False)
    else:
        INSTRUMENTS.to_parquet(path, index=False)
    with ServeCommand("--from", str(path)) as served:
        engine_at(served.uri)
        table = quorbel.instruments()
        assert table["row"].dtype == "int64"
        assert table.astype(object).where(table.notna(), None).to_dict("list") == EXPECTED
        assert cli.main(["index", "show"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split() == ["order_book_id", "row", "name", "lot"]
    assert [line.split()[:2] for line in lines[1:]] == [["600000.XSHG", "0"], ["600519.XSHG", "1"],
                                                        ["000001.XSHE", "2"]]


@pytest.mark.parametrize("rows, text", [
    ("order_book_id,name\nA,x\n", "lacks the column(s) index"),
    ("order_book_id,index\nA,0\nB,1\nA,2\n", "more than once: A"),
    ("order_book_id,index\nA,0\nB,0\n", "row 0: A and B"),
    ("order_book_id,index\nA,0\nB,-1\n", "line 3: the row (index) of B"),
    ("order_book_id,index\nA,0\nB,1.5\n", "line 3: the row (index) of B"),
    ("order_book_id,index\nA,0\n,1\n", "line 3: order_book_id is empty"),
])
def test_a_file_it_cannot_use_is_named_with_what_is_wrong(tmp_path, capsys, rows, text):
    path = tmp_path / "instruments.csv"
    path.write_text(rows)
    with pytest.raises(ValueError) as refused:
        load_instruments(path)
    assert str(path) in str(refused.value) and text in str(refused.value)
    # The command says the same and starts no server.
    assert cli.main(["index", "serve", "--from", str(path)]) == 1
    assert text in capsys.readouterr().err


def test_other_file_mistakes(tmp_path):
    with pytest.raises(FileNotFoundError, match="missing.csv"):
        load_instruments(tmp_path / "missing.csv")
    (tmp_path / "instruments.xlsx").write_text("")
    with pytest.raises(ValueError, match=r"instruments.xlsx: .*CSV \(.csv\) or Parquet"):
        load_instruments(tmp_path / "instruments.xlsx")
    # Identifiers keep their leading zeros; an empty cell is no field.
    (tmp_path / "ok.csv").write_text("order_book_id,index,name\n000001.XSHE,0,\n")
    assert load_instruments(tmp_path / "ok.csv") == [{"order_book_id": "000001.XSHE", "index": 0}]


def test_a_taken_port_is_an_error_naming_it(capsys):
    with IndexServer() as taken:
        with pytest.raises(OSError, match=f"127.0.0.1:{taken.port}"):
            IndexServer(taken.port).start()
        assert cli.main(["index", "serve", "--port", str(taken.port)]) == 1
        assert "choose another --port" in capsys.readouterr().err


def test_instruments_table_follows_the_engines_rules(instruments, monkeypatch):
    # Later documents win; other fields of any type; rows need not be dense.
    instruments.seed([
        {"order_book_id": "B", "index": 5, "exchange": "XSHE", "listed": pd.Timestamp("2001-02-03").to_pydatetime()},
        {"order_book_id": "A", "index": 9, "exchange": "XSHG"},
        {"order_book_id": "A", "index": 0, "exchange": "XSHG", "lot": 100.5},
    ])
    table = quorbel.instruments()
    assert list(table.columns) == ["order_book_id", "row", "exchange", "listed", "lot"]
    assert table["order_book_id"].tolist() == ["A", "B"] and table["row"].tolist() == [0, 5]
    assert table["lot"].iloc[0] == 100.5 and pd.isna(table["lot"].iloc[1])
    assert pd.Timestamp(table["listed"].iloc[1]).date().isoformat() == "2001-02-03"
    assert dict(zip(table["order_book_id"], table["row"])) == quorbel.detail._get_all_instrument_index()

    instruments.seed([])
    assert quorbel.instruments().columns.tolist() == ["order_book_id", "row"]
    assert quorbel.instruments().empty


def test_an_unreachable_index_names_the_uri_the_setting_and_the_command(engine_at, detail, capsys):
    uri = f"mongodb://alice:{PASSWORD}@127.0.0.1:{free_port()}/?serverSelectionTimeoutMS=300"
    engine_at(uri)
    for fetch in (detail._get_all_instrument_index, quorbel.instruments):
        with pytest.raises(ConnectionError) as failed:
            fetch()
        text = str(failed.value)
        assert "mongodb://***@127.0.0.1:" in text and PASSWORD not in text and "alice" not in text
        assert "QUORBEL_MONGODB_URI" in text and "quorbel index serve" in text
        assert "No suitable servers found" in text  # the driver's own words stay
    assert cli.main(["index", "show"]) == 1
    assert "quorbel index serve" in capsys.readouterr().err

