"""The example scripts run, and find what their series hold."""

import importlib.util
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def _load(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_ported_tutorial_finds_the_planted_pattern_and_change():
    example = _load("coming_from_stumpy")
    found = example.with_tavirel(example.series())
    assert found["motif"] == [1500, 4200] and found["matches"] == [1500, 4200]
    assert 7000 - example.M <= found["change point"][0] + 1 <= 7000
    # the comparison itself: identical answers differ in nothing
    assert example.differences(found, dict(found)) == []
