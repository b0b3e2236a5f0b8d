"""The pictures: readable for any number of windows found and any length, dates on the x axis,
AB-joins and regime curves."""

import os

import numpy as np
import pytest

import tavirel

pytest.importorskip("matplotlib")
from matplotlib.colors import to_hex
from matplotlib.text import Text


def _planted(rng, n):
    """Noise with a shape at 10% and 60% of the series and a spike at 35% (m = 20)."""
    T = rng.standard_normal(n)
    for s in (n // 10, 6 * n // 10):
        T[s : s + 20] = 3 * np.hanning(20)
    T[35 * n // 100] += 8
    return T


def _title(ax):
    """The Text of an axes' title on the left."""
    return next(
        t
        for t in ax.get_children()
        if isinstance(t, Text) and t.get_text() and t.get_text() == ax.get_title(loc="left")
    )


def _boxes_apart(boxes):
    return all(
        a.x1 <= b.x0 or b.x1 <= a.x0 or a.y1 <= b.y0 or b.y1 <= a.y0
        for n, a in enumerate(boxes)
        for b in boxes[:n]
    )


def _outside(a, b):
    return a.x1 <= b.x0 or b.x1 <= a.x0 or a.y1 <= b.y0 or b.y1 <= a.y0


def _inside(box, page):
    return box.x0 >= page.x0 and box.x1 <= page.x1 and box.y0 >= page.y0 and box.y1 <= page.y1


@pytest.mark.parametrize("n, k", [(300, 1), (300, 5), (100_000, 1), (100_000, 8)])
def test_picture_stays_readable(tmp_path, rng, n, k):
    T = _planted(rng, n)
    png = tmp_path / "profile.png"
    fig = tavirel.plot(T, 20, motifs=k, discords=k, path=png)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    renderer = fig.canvas.get_renderer()
    page = fig.bbox
    series, _profile, *zooms = fig.axes
    found = len(zooms)
    assert 2 <= found <= 2 * k
    # the legend above the data, inside the picture, one entry and one look per window found
    legend = series.get_legend()
    box = legend.get_window_extent(renderer)
    assert box.y0 >= series.get_window_extent(renderer).y1 and _inside(box, page)
    entries = legend.get_lines()
    assert len(entries) == found
    assert len({(to_hex(x.get_color()), x.get_marker()) for x in entries}) == found
    # close-ups: at most four to a row; titles and legends apart from each other and from every
    # curve, inside the picture
    columns = {z.get_subplotspec().colspan.start for z in zooms}
    assert len(columns) == min(found, 4)
    boxes = [_title(z).get_window_extent(renderer) for z in zooms]
    boxes += [z.get_legend().get_window_extent(renderer) for z in zooms]
    assert _boxes_apart(boxes)
    assert all(_inside(b, page) for b in boxes)
    for z in zooms:
        legend = z.get_legend().get_window_extent(renderer)
        assert all(_outside(legend, a.get_window_extent(renderer)) for a in fig.axes)
        labels = [t.get_text() for t in z.get_legend().get_texts()]
        assert labels[0].startswith("window ") and labels[1].startswith("nearest ")
        window, nearest = (next(x for x in z.lines if x.get_label() == t) for t in labels[:2])
        # the neighbour dashed and drawn over the window: an exact copy still shows both
        assert nearest.get_linestyle() != "-" and nearest.zorder >= window.zorder
        assert z.lines.index(nearest) > z.lines.index(window)
    assert os.listdir(tmp_path) == ["profile.png"]


def test_eight_of_each_kind_stay_apart():
    """Colour-blind safe colours, none pale; each motif and discord of eight a look of its own,
    and up to four of each kind no colour shared between the kinds."""
    from matplotlib.colors import to_rgb

    from tavirel._drawing import style

    motifs = [style(r) for r in range(8)]
    discords = [style(r, discord=True) for r in range(8)]
    assert len({c for c, _ in motifs}) == len({c for c, _ in discords}) == 8
    assert len(set(motifs + discords)) == 16
    assert not {c for c, _ in motifs[:4]} & {c for c, _ in discords[:4]}

    def luminance(colour):
        linear = [
            c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in to_rgb(colour)
        ]
        return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]

    # pale yellow (0.78), or a sand (0.6), would fade into the white page
    assert max(luminance(c) for c, _ in motifs) < 0.58


def test_a_long_series_is_drawn_as_its_envelope(rng):
    n = 1_000_000
    T = rng.standard_normal(n)
    T[123_457] = 40.0  # one spike, far above the rest
    P = np.abs(rng.standard_normal(n - 19))
    mp = tavirel.MatrixProfile(
        P, np.zeros(n - 19, dtype=np.int64), None, None, None, None, 20, True, 5
    )
    fig = tavirel.plot(T, 20, mp, motifs=0, discords=0)
    series, profile = fig.axes
    for ax, y in ((series, T), (profile, P)):
        drawn = [len(line.get_xdata()) for line in ax.lines]
        assert max(drawn) <= 2 * 2500 < len(y)
        # the band from each column's lowest to its highest value holds every value
        (band,) = ax.collections
        edges = band.get_paths()[0].vertices[:, 1]
        assert edges.min() == y.min() and edges.max() == y.max()
    # the spike's column keeps its height in the band's edge, where a line draws it
    assert any(line.get_ydata().max() == 40.0 for line in series.lines)


def test_envelope_summarises_every_column():
    from tavirel._drawing import envelope

    y = np.arange(10_000.0)
    y[100:400] = np.nan  # a column of 200 values partly missing, the next one all
    e = envelope(np.arange(10_000), y, columns=50)
    assert len(e.x) == 50 and e.x[1] == 200
    np.testing.assert_array_equal(e.low[[0, 1, 2, 49]], [0, np.nan, 400, 9800])
    np.testing.assert_array_equal(e.high[[0, 1, 2]], [99, np.nan, 599])
    assert e.mean[0] == 49.5 and np.isnan(e.mean[1]) and e.mean[2] == 499.5


def test_close_ups_name_what_they_show(rng):
    T = _planted(rng, 2000)
    mp = tavirel.matrix_profile(T, 20)
    fig = tavirel.plot(T, 20, mp, motifs=1, discords=1)
    motif = tavirel.motifs(T, 20, 1, mp)[0]
    spike = tavirel.discords(T, 20, 1, mp)[0].index
    titles = [z.get_title(loc="left") for z in fig.axes[2:]]
    assert titles == ["motif 1", "discord 1"]
    texts = [[t.get_text() for t in z.get_legend().get_texts()] for z in fig.axes[2:]]
    assert texts[0][:2] == [f"window {motif.index}", f"nearest {motif.partner} (d = 0)"]
    assert texts[1][:2] == [
        f"window {spike}",
        f"nearest {mp.index[spike]} (d = {mp.distance[spike]:.3g})",
    ]


@pytest.mark.parametrize("tz", [None, "Europe/Paris"])
def test_a_series_with_dates_is_drawn_against_them(rng, tz):
    pd = pytest.importorskip("pandas")
    from matplotlib.dates import num2date

    index = pd.date_range("2021-03-01", periods=2000, freq="h", tz=tz)
    T = pd.Series(_planted(rng, 2000), index=index)
    fig = tavirel.plot(T, 20, motifs=2, discords=1)
    series, profile = fig.axes[:2]
    first, last = (num2date(v) for v in series.get_xlim())
    assert (first.year, first.month, first.day, first.hour) == (2021, 3, 1, 0)
    assert last.replace(tzinfo=None) == index[-1].tz_localize(None).to_pydatetime()
    assert profile.get_xlabel() == "time"
    spans = series.patches  # the shaded windows, at their dates
    assert spans and all(first.timestamp() <= num2date(p.get_x()).timestamp() for p in spans)


def test_abjoin_picture_marks_each_match_in_both_series(rng):
    A, B = rng.standard_normal(3000), rng.standard_normal(2000)
    B[500:550] = A[1200:1250] * 2 + 1
    B[1500:1550] = A[100:150]
    fig = tavirel.plot(A, 50, T2=B, motifs=2, discords=1)
    ax_a, _ax_p, ax_b, *zooms = fig.axes
    assert [z.get_title(loc="left") for z in zooms] == ["match 1", "match 2", "discord 1"]
    legend = [t.get_text() for t in ax_a.get_legend().get_texts()]
    assert legend[0].startswith("match 1: T 100, T2 1500 ") and legend[1].startswith(
        "match 2: T 1200, T2 500 "
    )
    # the colour of each match is the same in A and in B
    colours_a = [x.get_color() for x in ax_a.lines[1:] if x.get_linestyle() == "-"][:2]
    colours_b = [x.get_color() for x in ax_b.lines[1:] if x.get_linestyle() == "-"][:2]
    assert colours_a == colours_b and colours_a[0] != colours_a[1]
    assert ax_b.get_xlim()[1] < 2000 <= ax_a.get_xlim()[1]
    # named series name their panels and the windows in the legend
    pd = pytest.importorskip("pandas")
    fig = tavirel.plot(pd.Series(A, name="pump"), 50, T2=pd.Series(B, name="valve"), discords=0)
    ax_a, _ax_p, ax_b, *_ = fig.axes
    assert (ax_a.get_ylabel(), ax_b.get_ylabel(), ax_b.get_title(loc="left")) == (
        "pump",
        "valve",
        "valve",
    )
    assert ax_a.get_legend().get_texts()[0].get_text().startswith("match 1: pump 100, valve 1500")


def test_regime_curve_and_every_change_point_on_every_panel(rng):
    t = np.arange(4500)
    T = np.where(t < 1500, np.sin(t * 2 * np.pi / 40), np.sign(np.sin(t * 2 * np.pi / 55)))
    T[3000:] = np.sin(t[3000:] * 2 * np.pi / 23)
    T += 0.3 * rng.standard_normal(4500)
    found = tavirel.regimes(T, 50, 3)
    fig = tavirel.plot(T, 50, motifs=0, discords=0, regimes=found)
    panels = fig.axes
    assert len(panels) == 3 and panels[2].get_ylabel() == "arc curve"
    assert len(found.change_points) == 2
    for p in panels:
        for k in found.change_points:
            assert any(list(x.get_xdata()) == [k, k] for x in p.lines)
    (named,) = [t.get_text() for t in panels[2].get_legend().get_texts()]
    assert all(str(k) in named for k in found.change_points), named
    np.testing.assert_array_equal(panels[2].lines[0].get_ydata(), found.curve)
    assert len(tavirel.plot(T, 50, motifs=0, discords=0, regimes=3).axes) == 3


def test_plot_draws_into_given_axes(rng):
    from matplotlib.figure import Figure

    fig = Figure()
    axes = fig.subplots(1, 2)
    T = _planted(rng, 600)
    assert tavirel.plot(T, 20, ax=axes, motifs=[], discords=0) is fig
    assert len(axes[0].lines) == 1 and len(axes[1].lines) == 1
    with pytest.raises(ValueError, match="ax must hold 3 axes"):
        tavirel.plot(T, 20, ax=axes, regimes=2)


def test_a_picture_of_fewer_motifs_than_asked_says_why():
    datasets = pytest.importorskip("statsmodels.datasets")
    co2 = datasets.co2.load_pandas().data["co2"]
    fig = tavirel.plot(co2, 52, motifs=8, discords=1)
    note = fig.axes[0].get_legend().get_title().get_text()
    assert note.startswith("1 of 8 motifs: ") and tavirel.motifs(co2, 52, 8).shortfall in note
    assert "discord" not in note
