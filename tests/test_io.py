"""Reading series from files as spreadsheets, pandas and R write them; writing profiles."""

import errno
import io
import os

import numpy as np
import numpy.testing as npt
import pytest

from tavirel import _io, _output

pd = pytest.importorskip("pandas")

X = np.array([0.125730, -0.132105, 0.640423, 0.104900, -0.535669])
NAN = np.nan


def pandas_file(write):
    """Text that pandas writes with `write(buffer)`."""

    def make():
        buf = io.StringIO()
        write(buf)
        return buf.getvalue()

    return make


# fmt: off
SERIES = [  # id, file contents (text, bytes, or a maker), read_series arguments, expected values
    ("series-to-csv", pandas_file(lambda b: pd.Series(X).to_csv(b)), {}, X),
    ("series-to-csv-column-2", pandas_file(lambda b: pd.Series(X).to_csv(b)), {"column": 1}, X),
    ("series-to-csv-no-index", pandas_file(lambda b: pd.Series(X).to_csv(b, index=False)), {}, X),
    ("named-series-by-name",
     pandas_file(lambda b: pd.Series(X, name="temp").to_csv(b)), {"column": "temp"}, X),
    ("excel-utf8-bom", "\ufefftemperature\r\n" + "".join(f"{v}\r\n" for v in X), {}, X),
    ("utf16-tabs", ("t\tv\r\n" + "".join(f"{i}\t{v}\r\n" for i, v in enumerate(X)))
     .encode("utf-16"), {"column": "v"}, X),
    ("quoted-fields", 'id,val\n"1,5",3\n"2,5",4\n', {"column": "val"}, [3.0, 4.0]),
    ("r-write-csv-na", '"","x"\n"1",0.5\n"2",NA\n"3",\n"4",1.5\n', {}, [0.5, NAN, NAN, 1.5]),
    # R's write.table: the header has no name for the row names
    ("r-write-table-comma", '"x"\n"1",0.5\n"2",-1\n', {}, [0.5, -1.0]),
    ("r-write-table-spaces", '"a" "b"\n"1" 0.5 7\n"2" -1 8\n', {"column": "b"}, [7.0, 8.0]),
    ("missing-marks", "v\n1\nnan\nNaN\nnull\nNone\n\"\"\nNA\n2\n", {}, [1] + [NAN] * 6 + [2]),
    ("numeric-header-name", "time,2020\n0,1.5\n1,2.5\n", {"column": 1}, [1.5, 2.5]),
    ("numeric-header-by-position", "time,2020\n0,1.5\n1,2.5\n", {"column": 0}, [0.0, 1.0]),
    ("crlf", "a,b\r\n1,2\r\n3,4\r\n", {"column": "b"}, [2.0, 4.0]),
    ("semicolons", "t;v\n0;1.5\n1;-2\n", {"column": "v"}, [1.5, -2.0]),
    ("excel-sep-line", "sep=;\nt;v\n0;1.5\n1;-2\n", {"column": 1}, [1.5, -2.0]),
    ("spaces", "  1   2.5\n  3   -4e-3\n", {"column": 1}, [2.5, -0.004]),
    ("comments-blanks", "# exported\n\n1\n  \n2\n# end\n", {}, [1.0, 2.0]),
    ("no-header-zero-first", "0\n1\n2\n", {}, [0.0, 1.0, 2.0]),
    ("dates-no-header", "2020-01-01,1.5\n2020-01-02,2.5\n", {"column": 1}, [1.5, 2.5]),
    ("header-forced", "1\n2\n3\n", {"header": True}, [2.0, 3.0]),
    ("header-refused", "0\n0.5\n", {"header": False}, [0.0, 0.5]),
]
# fmt: on


def _write(path, contents):
    contents = contents() if callable(contents) else contents
    if isinstance(contents, bytes):
        path.write_bytes(contents)
    else:
        path.write_bytes(contents.encode())  # exactly these line ends


@pytest.mark.parametrize(
    "contents, kwargs, expected", [c[1:] for c in SERIES], ids=[c[0] for c in SERIES]
)
def test_layouts_read_to_the_exact_series(tmp_path, contents, kwargs, expected):
    path = tmp_path / "in.csv"
    _write(path, contents)
    npt.assert_array_equal(_io.read_series(str(path), **kwargs).values, expected)


ROWS = np.arange(12.0).reshape(3, 4) + 0.5

# fmt: off
BATCHES = [  # id, contents, read_batch arguments, expected series (one per row), labels
    ("frame-no-index", pandas_file(lambda b: pd.DataFrame(ROWS).to_csv(b, index=False)), {},
     ROWS, None),
    ("frame-with-index", pandas_file(lambda b: pd.DataFrame(ROWS).to_csv(b)), {}, ROWS, None),
    ("ucr-tsv-labels", "1\t0.5\t1.5\t2.5\t3.5\n-1\t4.5\t5.5\t6.5\t7.5\n2\t8.5\t9.5\t10.5\t11.5\n",
     {"label": 0}, ROWS, ["1", "-1", "2"]),
    ("by-columns", pandas_file(lambda b: pd.DataFrame(ROWS.T, columns=list("abc")).to_csv(b)),
     {"by": "columns"}, ROWS, None),
    ("by-columns-chosen", "t,a,b,c\n0,0.5,4.5,8.5\n1,1.5,5.5,9.5\n2,2.5,6.5,10.5\n3,3.5,7.5,11.5\n",
     {"by": "columns", "columns": ["c", 1]}, ROWS[[2, 0]], None),
    ("by-columns-label", "t,a,b,c\n0,0.5,4.5,8.5\n1,1.5,5.5,9.5\n2,2.5,6.5,10.5\n3,3.5,7.5,11.5\n",
     {"by": "columns", "label": "t"}, ROWS, None),
    ("missing", "1,,3\nNA,5,6\n", {}, [[1, NAN, 3], [NAN, 5, 6]], None),
]
# fmt: on


@pytest.mark.parametrize(
    "contents, kwargs, expected, labels", [c[1:] for c in BATCHES], ids=[c[0] for c in BATCHES]
)
def test_batch_layouts_read_to_the_exact_rows(tmp_path, contents, kwargs, expected, labels):
    path = tmp_path / "in.txt"
    _write(path, contents)
    table = _io.read_batch(str(path), **kwargs)
    npt.assert_array_equal(table.values, expected)
    assert table.labels == labels


def test_npy_is_read_into_memory_whatever_its_name(tmp_path):
    a = np.arange(10.0)
    np.save(tmp_path / "x.npy", a)
    os.rename(tmp_path / "x.npy", tmp_path / "X.NPY")
    got = _io.read_series(str(tmp_path / "X.NPY")).values
    npt.assert_array_equal(got, a)
    assert got.base is None or not isinstance(got.base, np.memmap)
    (tmp_path / "X.NPY").write_bytes(b"")  # rewriting the file does not touch what was read
    npt.assert_array_equal(got, a)
    rows = np.c_[[1, 2], np.ones((2, 3))]
    with open(tmp_path / "rows.dat", "wb") as f:  # named otherwise, found by its first bytes
        np.save(f, rows)
    table = _io.read_batch(str(tmp_path / "rows.dat"), label=0)
    npt.assert_array_equal(table.values, np.ones((2, 3)))
    assert table.labels == ["1", "2"]


# fmt: off
BAD = [  # id, contents, how to read, message
    ("decimal-comma", "t;v\n0;0,125\n", ("series", {"column": "v"}),
     "in.csv, line 2, column 2 (v): '0,125' is not a number; read decimal commas with --decimal ,"),
    ("text-value", "1\n2\nabc\n", ("series", {}), "in.csv, line 3: 'abc' is not a number"),
    ("header-only", "time,value\n", ("series", {"column": 1}),
     "in.csv holds no values (only a header line)"),
    ("ragged-rows", "1,2,3\n4,5\n", ("batch", {}), "in.csv, line 2: 2 values, but line 1 has 3"),
    ("ragged-columns", "a,b\n1,2\n3\n", ("batch", {"by": "columns"}),
     "in.csv, line 3: 1 value, but the header (line 1) has 2"),
    ("label-outside", "1,2\n3,4\n", ("batch", {"label": 5}), "in.csv, line 1: no column 6"),
    ("empty-file", b"", ("series", {}), "in.csv holds no values"),
    ("binary", b"\x81\x00\xfe\xff", ("series", {}), "cannot read 'in.csv': not a text file"),
    ("column-name-no-header", "1,2\n3,4\n", ("series", {"column": "b"}),
     "in.csv has no header line to find the column 'b' in"),
    ("unknown-column", "a,b\n1,2\n", ("series", {"column": "c"}),
     "in.csv: no column named 'c' in the header ('a', 'b')"),
]
# fmt: on


@pytest.mark.parametrize("contents, how, message", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_unreadable_text_says_where(tmp_path, monkeypatch, contents, how, message):
    path = tmp_path / "in.csv"
    _write(path, contents)
    kind, kwargs = how
    read = _io.read_series if kind == "series" else _io.read_batch
    monkeypatch.chdir(tmp_path)
    with pytest.raises(_io.InputError) as e:
        read("in.csv", **kwargs)
    assert str(e.value).startswith(message)


BAD_NPY = [  # id, how to make the file, message
    ("zero-bytes", lambda p: p.write_bytes(b""), "not a .npy array file (0 bytes)"),
    ("objects", lambda p: np.save(p, np.array([1, "a"], dtype=object)), "holds Python objects"),
    ("complex", lambda p: np.save(p, np.ones(3, complex)), "holds complex128 values"),
    ("scalar", lambda p: np.save(p, np.float64(3)), "holds a single number, not a series"),
    ("truncated", lambda p: p.write_bytes(_npy_bytes(np.ones(100))[:-8]), "damaged .npy file"),
]


def _npy_bytes(a):
    buf = io.BytesIO()
    np.save(buf, a)
    return buf.getvalue()


@pytest.mark.parametrize("make, message", [c[1:] for c in BAD_NPY], ids=[c[0] for c in BAD_NPY])
def test_bad_npy_files_are_refused_in_our_words(tmp_path, make, message):
    path = tmp_path / "x.npy"
    make(path)
    with pytest.raises(_io.InputError, match=message.replace("(", r"\(").replace(")", r"\)")):
        _io.read_series(str(path))


@pytest.mark.parametrize(
    "given, expected", [("1", 0), ("12", 11), ("value", "value"), ("²", "²"), ("٣", "٣")]
)
def test_column_numbers_are_ascii_digits_from_one(given, expected):
    assert _io.parse_column(given) == expected


def test_column_zero_is_refused():
    with pytest.raises(_io.InputError, match="--column-b counts from 1, got 0"):
        _io.parse_column("0", "--column-b")


GERMAN = [1.5, 2.25, -0.5, 3.0, 4.75, 1.0]

# fmt: off
# A file read wrongly by default is refused with a remedy, and the remedy reads it rightly.
REMEDIES = [  # id, contents, arguments, refusal, arguments of the remedy, values
    ("decimal-comma-under-a-header", "Wert\n1,5\n2,25\n-0,5\n3\n4,75\n1\n", {},
     ("in.csv, line 2: 2 values, but the header (line 1) has 1; if a comma is a decimal mark "
      "here, read decimal commas with --decimal ,"), {"decimal": ","}, GERMAN),
    ("decimal-comma-no-header", "1,5\n2,25\n-0,5\n3\n4,75\n1\n", {"column": 0},
     "in.csv, line 4: 1 value, but line 1 has 2; if a comma", {"decimal": ","}, GERMAN),
    ("decimal-comma-on-every-line", "1,5\n2,25\n-0,5\n", {},
     ("in.csv, line 1: 2 values on one line; choose one with --column NAME or --column NUMBER "
      "(from 1), or, if the comma is a decimal mark, read decimal commas with --decimal ,"),
     {"decimal": ","}, [1.5, 2.25, -0.5]),
    ("decimal-comma-column-chosen", "1,5\n2,25\n-0,5\n", {"column": 0},
     ("in.csv: every line is two whole numbers split by a comma (line 1): one number with a "
      "decimal comma, or two columns? read decimal commas with --decimal ,, or --decimal . when "
      "the comma separates columns"), {"decimal": ","}, [1.5, 2.25, -0.5]),
    ("whole-number-columns", "1,5\n2,25\n-0,5\n", {"column": 1}, "in.csv: every line is two",
     {"decimal": ".", "column": 1}, [5.0, 25.0, 5.0]),
    ("decimal-comma-semicolons", "t;v\n0;1,5\n1;-2,25\n", {"column": "v"},
     "in.csv, line 2, column 2 (v): '1,5' is not a number; read decimal commas with --decimal ,",
     {"column": "v", "decimal": ","}, [1.5, -2.25]),
    ("decimal-comma-tabs-excel-sep", "sep=\t\nt\tv\n0\t1,5E-3\n", {"column": "v"},
     "--decimal ,", {"column": "v", "decimal": ","}, [1.5e-3]),
    ("quoted-thousands", 'price\n"1,002.15"\n3\n', {},
     "in.csv, line 2: '1,002.15' is not a number; write numbers without thousands separators",
     {"header": True}, None),
    ("decimal-comma-between-comma-columns", "a,b\n1,5,2,5\n", {"column": "b"},
     ("in.csv, line 2: 4 values, but the header (line 1) has 2; if a comma is a decimal mark "
      "here, separate the columns by tabs or ';'"), {}, None),
    ("comma-columns-with-decimal-comma", "a,b\n1,5,2,5\n", {"decimal": ","},
     ("in.csv, line 1: commas separate its fields, but with --decimal , the comma is the "
      "decimal mark: separate the columns by tabs or ';'"), {}, None),
    ("decimal-comma-in-a-list", "v\n1,5,2\n", {"decimal": ","},
     "in.csv, line 2: '1,5,2' is not a number (with --decimal , columns are separated by tabs",
     {}, None),
    ("points-with-decimal-comma", "v\n1,5\n1.500\n", {"decimal": ","},
     "in.csv, line 3: '1.500' is not a number (with --decimal , a point is not read", {}, None),
    ("underscore", "1_000\n2\n", {}, "in.csv, line 1: '1_000' is not a number (digits 0 to 9",
     {}, None),
    ("other-digits", "v\n1\n\u0663\n", {}, "in.csv, line 3: '\u0663' is not a number", {}, None),
    ("other-digits-in-a-column", "a;b\n\u00e9t\u00e9;1\nx;\uff12\n", {"column": "b"},
     "in.csv, line 3, column 2 (b): '\uff12' is not a number", {}, None),
]
# fmt: on


@pytest.mark.parametrize(
    "contents, kwargs, refusal, remedy, expected",
    [c[1:] for c in REMEDIES],
    ids=[c[0] for c in REMEDIES],
)
def test_a_doubtful_number_is_refused_and_the_remedy_reads_it(
    tmp_path, monkeypatch, contents, kwargs, refusal, remedy, expected
):
    _write(tmp_path / "in.csv", contents)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(_io.InputError) as e:
        _io.read_series("in.csv", **kwargs)
    assert str(e.value).startswith(refusal) or refusal in str(e.value), str(e.value)
    if expected is not None:
        npt.assert_array_equal(_io.read_series("in.csv", **remedy).values, expected)


def test_decimal_commas_in_a_batch(tmp_path):
    _write(tmp_path / "in.csv", "1,5;2;3,25\n-4;5,5;6\n")
    with pytest.raises(_io.InputError, match="--decimal ,"):
        _io.read_batch(str(tmp_path / "in.csv"))
    table = _io.read_batch(str(tmp_path / "in.csv"), decimal=",")
    npt.assert_array_equal(table.values, [[1.5, 2, 3.25], [-4, 5.5, 6]])


def test_an_index_and_one_column_need_no_inherited_column(tmp_path):
    pandas_file(lambda b: pd.Series(X, name="level").to_csv(b))
    _write(tmp_path / "b.csv", pandas_file(lambda b: pd.Series(X, name="level").to_csv(b)))
    table = _io.read_series(str(tmp_path / "b.csv"), column="temp", inherited=True)
    npt.assert_array_equal(table.values, X)


@pytest.mark.parametrize("shape", [(20, 1), (1, 20)])
def test_a_single_column_or_row_npy_is_one_series(tmp_path, shape):
    np.save(tmp_path / "x.npy", np.arange(20.0).reshape(shape))
    npt.assert_array_equal(_io.read_series(str(tmp_path / "x.npy")).values, np.arange(20.0))
    if shape == (20, 1):
        with pytest.raises(_io.InputError, match="one series, not one per row; use 'tavirel"):
            _io.read_batch(str(tmp_path / "x.npy"))
        by_columns = _io.read_batch(str(tmp_path / "x.npy"), by="columns")
        npt.assert_array_equal(by_columns.values, [np.arange(20.0)])


PROFILES = [  # id, file, profile, indices
    ("npy", "p.npy", np.array([0.5, np.inf, np.nan, 1e-300]), None),
    ("csv", "p.csv", np.array([0.1, np.inf, np.nan, 2.0 / 3]), None),
    ("npy-index", "p.NPY", np.array([0.5, np.inf, 2.25]), np.array([2, -1, 0])),
    ("csv-index", "p.csv", np.array([0.1, np.inf, 2.0 / 3]), np.array([2, -1, 0])),
    ("batch-csv", "p.csv", np.array([[0.1, 0.2], [np.nan, 1 / 3]]), None),
]


@pytest.mark.parametrize("name, P, I", [c[1:] for c in PROFILES], ids=[c[0] for c in PROFILES])
def test_written_profiles_read_back_exactly(tmp_path, name, P, I):
    path = str(tmp_path / name)
    with open(path, "wb") as f:
        _output.write_profile(f, path, P, I)
    if I is None:
        back = _io.read_batch(path) if P.ndim == 2 else _io.read_series(path)
        npt.assert_array_equal(back.values, P)
    elif name.endswith(".csv"):
        npt.assert_array_equal(_io.read_series(path, column="distance").values, P)
        npt.assert_array_equal(_io.read_series(path, column="index").values, I)
    else:
        both = np.load(path)
        npt.assert_array_equal(both["distance"], P)
        npt.assert_array_equal(both["index"], I)


def _listing(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


def test_outputs_move_into_place_together_or_not_at_all(tmp_path):
    (tmp_path / "a.npy").write_bytes(b"old a")
    (tmp_path / "b.csv").write_bytes(b"old b")
    before = _listing(tmp_path)
    with pytest.raises(RuntimeError), _output.Outputs([]) as out:
        for name in ("a.npy", "b.csv"):
            out.plan(str(tmp_path / name))
        with out.open(str(tmp_path / "a.npy")) as f:
            f.write(b"new a")
        raise RuntimeError("the second output failed")
    assert _listing(tmp_path) == before
    with _output.Outputs([]) as out:
        for name in ("a.npy", "b.csv"):
            out.plan(str(tmp_path / name))
            with out.open(str(tmp_path / name)) as f:
                f.write(b"new")
        out.commit()
    assert _listing(tmp_path) == {"a.npy": b"new", "b.csv": b"new"}


def test_full_disk_is_one_line_and_keeps_the_old_file(tmp_path, monkeypatch):
    out_path = tmp_path / "p.npy"
    out_path.write_bytes(b"old")

    class FullDisk(io.BufferedWriter):
        def write(self, b):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    real_fdopen = os.fdopen
    monkeypatch.setattr(_output.os, "fdopen", lambda fd, mode: FullDisk(real_fdopen(fd, "wb")))
    with pytest.raises(_output.OutputError) as e, _output.Outputs([]) as out:
        out.plan(str(out_path))
        with out.open(str(out_path)) as f:
            _output.write_profile(f, str(out_path), np.ones(100_000))
    assert str(e.value) == f"cannot write {str(out_path)!r}: the disk is full"
    assert _listing(tmp_path) == {"p.npy": b"old"}


def test_new_files_take_the_umask_which_stays_untouched(tmp_path, monkeypatch):
    old = os.umask(0o027)
    try:
        monkeypatch.setattr(os, "umask", lambda *a: pytest.fail("the umask was changed"))
        path = str(tmp_path / "p.csv")
        with _output.Outputs([]) as out:
            out.plan(path)
            with out.open(path) as f:
                f.write(b"1\n")
            out.commit()
        with _output.atomic_output(tmp_path / "q.png") as f:
            f.write(b"picture")
    finally:
        monkeypatch.undo()
        os.umask(old)
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert os.stat(tmp_path / "q.png").st_mode & 0o777 == 0o640


def test_atomic_output_refuses_a_read_only_file(tmp_path):
    path = tmp_path / "p.png"
    path.write_bytes(b"keep")
    path.chmod(0o444)
    with pytest.raises(PermissionError, match="read-only"):
        with _output.atomic_output(path) as f:
            f.write(b"new")
    assert _listing(tmp_path) == {"p.png": b"keep"}
