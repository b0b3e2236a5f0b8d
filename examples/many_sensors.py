"""Many sensors at once: a wrist accelerometer's three axes, a gesture made four times.

A generated minute at 50 Hz: each axis drifts slowly with the wearer's posture under the
sensor's noise; four times, the wearer raises the wrist and turns it, which moves the x and z
axes and leaves y as it was. The multidimensional motif search finds the gesture, the two axes
it spans and all four times it was made.

Run it to draw the picture: python examples/many_sensors.py docs/many-sensors.png
"""

import sys

import numpy as np

import tavirel

RATE = 50  # values per second
M = 75  # the gesture takes a second and a half
GESTURES = (410, 1320, 2050, 2630)  # where the wearer made it


def recording(seed: int = 7):
    """A minute of the three axes (m/s^2), one column each, indexed by time."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    n = 60 * RATE
    # posture: a slow random drift of each axis, plus the sensor's noise
    drift = np.cumsum(rng.standard_normal((3, n)), axis=1) * 0.005
    axes = np.array([[0.3], [-0.2], [9.8]]) + drift + 0.1 * rng.standard_normal((3, n))
    t = np.linspace(0, 1, M)
    lift = 2.0 * np.sin(np.pi * t) ** 2  # x: the wrist comes up and goes down again
    turn = -2.0 * np.sin(2 * np.pi * t) * np.exp(-2 * t)  # z: a turn and its bounce back
    for start in GESTURES:
        strength = rng.uniform(0.8, 1.2)
        axes[0, start : start + M] += strength * lift
        axes[2, start : start + M] += strength * turn
    index = pd.date_range("2025-05-06 09:30", periods=n, freq=f"{1000 // RATE}ms", name="time")
    return pd.DataFrame(axes.T, index=index, columns=["x", "y", "z"])


def main(path: str | None = None):
    frame = recording()
    found = tavirel.multi_motifs(frame, M, max_motifs=1)
    gesture = found[0]
    print(gesture.names, sorted(gesture.indices.tolist()))  # ('x', 'z') [409, 1320, 2050, 2630]
    if path is not None:
        found.plot(path, title="a gesture made four times, seen by two of three axes")
    return found


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
