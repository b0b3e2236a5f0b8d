"""Fast, exact matrix profiles of time series.

The matrix profile of a series gives, for every window of ``m`` values, the distance to its
nearest neighbour: within the same series (`matrix_profile`, `selfjoin`, `selfjoin_batch`) or in
a second series (`abjoin`). Small profile values mark repeated shapes (`motifs`, with all their
occurrences), large ones anomalies (`discords`; `left_discords` finds the windows farthest from
everything before them, in series too long for the full join); the nearest-neighbour links show
where the series changes regime (`regimes`). Several series recorded together (one per sensor)
get a profile in their best 1, 2, ... dimensions (`multi_profile`), with the dimensions two
windows share (`subspace`), how many a motif spans (`mdl`) and motifs across them
(`multi_motifs`). `match` finds a query in a series, `distance_profile` gives the distances of
one window or query to all; `plot` draws them. The work runs in a compiled extension on all CPU
cores; it is started on first use.

Examples
--------
>>> import numpy as np
>>> import tavirel
>>> T = np.cumsum(np.random.default_rng(0).standard_normal(5000))
>>> P = tavirel.selfjoin(T, 100)
>>> P.shape
(4901,)
"""

import importlib.util
import os
from importlib.metadata import PackageNotFoundError, version

# A source tree has no compiled engine: imported from it (Python started in the repository, whose
# folder comes first on the import path), the package could only fail further down.
if importlib.util.find_spec("tavirel._engine") is None:
    _root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    raise ImportError(
        f"tavirel is imported from the source tree in {_root}, which holds no compiled engine. "
        "Start Python in another folder to use the installed package, or install this tree as "
        "an editable package that rebuilds on import: pip install --no-build-isolation "
        f"-Ceditable.rebuild=true -Ceditable.verbose=false -e {_root}"
    )

from tavirel._api import (
    MatrixProfile,
    abjoin,
    compute_mean_std,
    matrix_profile,
    selfjoin,
    selfjoin_batch,
    sliding_dot_product,
)
from tavirel._inputs import exclusion_zone
from tavirel._left_discords import LeftDiscord, left_discords
from tavirel._mdl import DescriptionLengths, mdl
from tavirel._motifs import Discord, Discords, Motif, Motifs, discords, motifs
from tavirel._multi import MultiProfile, multi_profile
from tavirel._multi_motifs import MultiMotif, MultiMotifs, multi_motifs
from tavirel._pan import PanProfile, WindowSuggestion, pan_profile, suggest_window
from tavirel._plot import plot
from tavirel._refinement import Refinement, approximate_profile
from tavirel._regimes import Regimes, regimes
from tavirel._search import Match, Matches, distance_profile, match
from tavirel._stream import Stream
from tavirel._subspace import Subspace, subspace

try:
    __version__ = version("tavirel")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "DescriptionLengths",
    "Discord",
    "Discords",
    "LeftDiscord",
    "Match",
    "Matches",
    "MatrixProfile",
    "Motif",
    "Motifs",
    "MultiMotif",
    "MultiMotifs",
    "MultiProfile",
    "PanProfile",
    "Refinement",
    "Regimes",
    "Stream",
    "Subspace",
    "WindowSuggestion",
    "abjoin",
    "approximate_profile",
    "compute_mean_std",
    "discords",
    "distance_profile",
    "exclusion_zone",
    "left_discords",
    "match",
    "matrix_profile",
    "mdl",
    "motifs",
    "multi_motifs",
    "multi_profile",
    "pan_profile",
    "plot",
    "regimes",
    "selfjoin",
    "selfjoin_batch",
    "sliding_dot_product",
    "subspace",
    "suggest_window",
]
