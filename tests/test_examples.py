"""The example scripts run, and find what their series hold."""

import runpy
from pathlib import Path
from types import SimpleNamespace

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def _load(name):
    """The script's top-level names, as its module would hold them."""
    return SimpleNamespace(**runpy.run_path(str(EXAMPLES / f"{name}.py"), run_name=name))


def test_the_ported_tutorial_finds_the_planted_pattern_and_change():
    example = _load("coming_from_stumpy")
    found = example.with_tavirel(example.series())
    assert found["motif"] == [1500, 4200] and found["matches"] == [1500, 4200]
    assert 7000 - example.M <= found["change point"][0] + 1 <= 7000
    # the comparison itself: identical answers differ in nothing
    assert example.differences(found, dict(found)) == []


def test_the_gesture_is_found_in_the_two_axes_it_moves():
    found = _load("many_sensors").main()
    gesture = found[0]
    assert gesture.names == ("x", "z")
    assert sorted(gesture.indices.tolist()) == [409, 1320, 2050, 2630]
