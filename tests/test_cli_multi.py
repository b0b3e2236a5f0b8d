"""``tavirel multi``: several sensors of one file, their profile, motifs and picture."""

import numpy as np
import numpy.testing as npt
import pytest

from tavirel import cli, multi_profile

M = 20
STARTS = (50, 200)


@pytest.fixture
def sensors(rng):
    """Three sensors of noise (columns ax, ay, az); one shape made twice in ax and az."""
    T = rng.standard_normal((3, 300))
    shape = 3 * np.sin(np.linspace(0, 2 * np.pi, M))
    for s in STARTS:
        T[0, s : s + M] += shape
        T[2, s : s + M] -= shape
    return T


def _csv(T, header="time,ax,ay,az"):
    rows = [f"{i}," + ",".join(repr(float(v)) for v in column) for i, column in enumerate(T.T)]
    return header + "\n" + "\n".join(rows) + "\n"


def test_columns_of_a_text_file_give_the_profile_and_motifs(tmp_path, sensors, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rec.csv").write_text(_csv(sensors))
    args = ["multi", "rec.csv", "-m", str(M), "--columns", "ax,ay,az", "-o", "out.csv", "--index"]
    assert cli.main([*args, "--include", "ax", "--dimensions", "2"]) == 0
    out = capsys.readouterr().out
    assert "3 of 300 values: ax, ay, az" in out
    assert "ax,az" in out  # the motif's dimensions
    header, *rows = (tmp_path / "out.csv").read_text().splitlines()
    assert header == "distance_1,distance_2,distance_3,index_1,index_2,index_3"
    table = np.array([r.split(",") for r in rows], dtype=np.float64)
    mp = multi_profile(sensors, M, include=[0])
    npt.assert_array_equal(table[:, :3], mp.distance.T)
    npt.assert_array_equal(table[:, 3:], mp.index.T)


def test_a_npy_array_has_one_dimension_per_row(tmp_path, sensors, capsys, monkeypatch):
    pytest.importorskip("matplotlib")
    monkeypatch.chdir(tmp_path)
    np.save(tmp_path / "rec.npy", sensors)
    assert cli.main(["multi", "rec.npy", "-m", str(M), "-o", "out.npy", "--plot", "m.png"]) == 0
    npt.assert_array_equal(np.load(tmp_path / "out.npy"), multi_profile(sensors, M).distance.T)
    assert (tmp_path / "m.png").stat().st_size > 10_000
    assert "motif 1" in capsys.readouterr().out


REFUSED = [  # id, file contents, extra arguments, part of the message
    ("ragged", "ax,ay\n1,2\n3\n4,5\n", [], "line 3"),
    ("not-a-number", "ax,ay\n1,2\n3,high\n4,5\n", [], "'high' is not a number"),
    ("time-column", "t,ax,ay\n12:00,1,2\n12:01,3,4\n", [], "--columns"),
    ("unknown-column", "ax,ay\n1,2\n3,4\n", ["--columns", "ax,bz"], "no column named 'bz'"),
    ("one-column", "ax,ay\n1,2\n3,4\n", ["--columns", "ay"], "needs two or more"),
    ("one-series", "1\n2\n3\n4\n", [], "needs two or more"),
    ("include-unknown", "ax,ay\n1,2\n3,4\n", ["--include", "az"], "not among the series"),
    ("dimensions-too-many", "ax,ay\n1,2\n3,4\n", ["--dimensions", "3"], "between 1 and 2"),
]


@pytest.mark.parametrize("name, text, extra, part", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusals_name_the_problem(tmp_path, capsys, monkeypatch, name, text, extra, part):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.csv").write_text(text)
    assert cli.main(["multi", "in.csv", "-m", "2", "--raw", "-o", "out.csv", *extra]) == 1
    assert part in capsys.readouterr().err
    assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize(
    "shape, part", [((40,), "one series of 40 values"), ((2, 3, 40), "shape (2, 3, 40)")]
)
def test_npy_arrays_of_other_shapes_are_refused(tmp_path, capsys, monkeypatch, shape, part):
    monkeypatch.chdir(tmp_path)
    np.save(tmp_path / "in.npy", np.zeros(shape))
    assert cli.main(["multi", "in.npy", "-m", "3"]) == 1
    assert part in capsys.readouterr().err
