"""The module entry: namespace, docstrings, signatures, lifecycle, devices, cleanup, exports."""

import json
import re
import shutil
import subprocess

import _tavirel
import pytest
from conftest import run_python

NOT_INITIALIZED = "tavirel not initialized. Call initialize() first."
ALREADY_INITIALIZED = "tavirel already initialized. Call finalize() first."
FINALIZE_FIRST = "tavirel not initialized."
DEVICE_ERROR = "CPU backend only supports device 0."

SERIES = "numpy.ndarray[dtype=float64, shape=(*), order='C', device='cpu', writable=False]"
SERIES_2D = "numpy.ndarray[dtype=float64, shape=(*, *), order='C', device='cpu', writable=False]"
RESULT = "numpy.ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
RESULT_2D = "numpy.ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"


def describe(params, result):
    return "(" + ", ".join("{" + p + "}" for p in params) + ") -> " + result


# name, parameter names, names with a default of True, type description; in registration order
FUNCTIONS = [
    ("initialize", [], [], describe([], "None")),
    ("finalize", [], [], describe([], "None")),
    ("get_device_count", [], [], describe([], "int")),
    ("use_device", ["device"], [], describe(["int"], "None")),
    ("get_current_device", [], [], describe([], "int")),
    ("sliding_dot_product", ["T", "Q"], [], describe([SERIES, SERIES], RESULT)),
    ("compute_mean_std", ["T", "m"], [], describe([SERIES, "int"], f"tuple[{RESULT}, {RESULT}]")),
    ("selfjoin", ["T", "m", "normalize"], ["normalize"], describe([SERIES, "int", "bool"], RESULT)),
    (
        "selfjoin_batch",
        ["T", "m", "normalize"],
        ["normalize"],
        describe([SERIES_2D, "int", "bool"], RESULT_2D),
    ),
    (
        "abjoin",
        ["T1", "T2", "m", "normalize"],
        ["normalize"],
        describe([SERIES, SERIES, "int", "bool"], RESULT),
    ),
]

DOCSTRINGS = {
    "initialize": (
        "\n"
        "        Initialize the tavirel backend.\n"
        "\n"
        "        Initializes all available devices and selects device 0.\n"
        "    "
    ),
    "finalize": ("\n        Finalize the tavirel backend.\n    "),
    "get_device_count": (
        "\n"
        "        Get the number of available devices.\n"
        "\n"
        "        Returns:\n"
        "          Number of available devices (VE: number of VE devices, CPU: always 1)\n"
        "    "
    ),
    "use_device": (
        "\n"
        "        Switch to the specified device.\n"
        "\n"
        "        The device is selected per thread."
        " Threads that have not called use_device() use device 0.\n"
        "\n"
        "        Args:\n"
        "          device: Device ID to use\n"
        "    "
    ),
    "get_current_device": (
        "\n"
        "        Get the device ID selected for the calling thread.\n"
        "\n"
        "        Returns:\n"
        "          Currently selected device ID\n"
        "    "
    ),
    "sliding_dot_product": (
        "\n"
        "        Compute the sliding dot product between time series T and Q.\n"
        "\n"
        "        Args:\n"
        "          T: Time series\n"
        "          Q: Time series\n"
        "\n"
        "        Returns:\n"
        "          Sliding dot product\n"
        "    "
    ),
    "compute_mean_std": (
        "\n"
        "        Compute the mean and standard deviation of every subsequence in time series T.\n"
        "\n"
        "        Args:\n"
        "          T: Time series\n"
        "          m: Window size\n"
        "\n"
        "        Returns:\n"
        "          Tuple of mean and standard deviation\n"
        "    "
    ),
    "selfjoin": (
        "\n"
        "        Compute the matrix profile for time series T.\n"
        "\n"
        "        The computation is parallelized over all cores of the device."
        " To compute the matrix\n"
        "        profiles of many time series, selfjoin_batch() is faster.\n"
        "\n"
        "        Args:\n"
        "          T: Time series\n"
        "          m: Window size\n"
        "          normalize: If True (default), use Z-normalized Euclidean distance."
        " If False, use raw Euclidean distance.\n"
        "\n"
        "        Returns:\n"
        "          Matrix profile\n"
        "    "
    ),
    "selfjoin_batch": (
        "\n"
        "        Compute the matrix profiles for a batch of time series of the same length.\n"
        "\n"
        "        Time series are processed in parallel,"
        " which is faster than calling selfjoin() for each\n"
        "        time series when there are many of them.\n"
        "\n"
        "        Args:\n"
        "          T: 2D array where each row is a time series\n"
        "          m: Window size\n"
        "          normalize: If True (default), use Z-normalized Euclidean distance."
        " If False, use raw Euclidean distance.\n"
        "\n"
        "        Returns:\n"
        "          2D array where each row is the matrix profile of the corresponding time series\n"
        "    "
    ),
    "abjoin": (
        "\n"
        "        Compute the matrix profile between time series T1 and T2.\n"
        "\n"
        "        The computation is parallelized over all cores of the device.\n"
        "\n"
        "        Args:\n"
        "          T1: Time series\n"
        "          T2: Time series\n"
        "          m: Window size\n"
        "          normalize: If True (default), use Z-normalized Euclidean distance."
        " If False, use raw Euclidean distance.\n"
        "\n"
        "        Returns:\n"
        "          Matrix profile\n"
        "    "
    ),
}


def render(name, params, defaulted, description, default_text):
    """The signature nanobind renders from a type description: each {type} becomes a parameter."""
    parts = iter(params)

    def parameter(match):
        p = next(parts)
        return f"{p}: {match.group(1)}" + (f" = {default_text}" if p in defaulted else "")

    return name + re.sub(r"\{([^{}]*)\}", parameter, description)


def test_module_docstring_and_namespace_order():
    assert _tavirel.__doc__ == "Quickly compute matrix profiles"
    names = [k for k in vars(_tavirel) if not k.startswith("__")]
    assert names == [f[0] for f in FUNCTIONS] + ["_cleanup"]
    assert type(_tavirel._cleanup).__name__ == "PyCapsule"


@pytest.mark.parametrize(
    "name, params, defaulted, description", FUNCTIONS, ids=[f[0] for f in FUNCTIONS]
)
def test_signature_and_docstring(name, params, defaulted, description):
    func = getattr(_tavirel, name)
    # nanobind drops the docstring's leading line break when it renders it
    doc = DOCSTRINGS[name]
    assert doc.startswith("\n")
    ((signature, nb_doc, defaults),) = func.__nb_signature__
    assert signature == "def " + render(name, params, defaulted, description, "\\0")
    assert nb_doc == doc[1:]
    if defaulted:
        assert len(defaults) == 1 and defaults[0] is True
    else:
        assert defaults is None
    assert func.__doc__ == render(name, params, defaulted, description, "True") + "\n\n" + doc[1:]


# Walks the state table in one fresh interpreter and prints the outcome of every step.
LIFECYCLE = """
import json
import numpy as np
import _tavirel as tv

T = np.arange(10.0)
T2 = np.arange(20.0).reshape(2, 10)
outcomes = {}

def step(label, call):
    try:
        value = call()
    except Exception as e:
        outcomes[label] = [type(e).__name__, str(e).splitlines()[0]]
    else:
        shown = type(value).__name__ if isinstance(value, (np.ndarray, tuple)) else repr(value)
        outcomes[label] = ["ok", shown]

def array_calls(state):
    step(state + " sliding_dot_product", lambda: tv.sliding_dot_product(T, T[:3]))
    step(state + " compute_mean_std", lambda: tv.compute_mean_std(T, 3))
    step(state + " selfjoin", lambda: tv.selfjoin(T, 3))
    step(state + " selfjoin_batch", lambda: tv.selfjoin_batch(T2, 3))
    step(state + " abjoin", lambda: tv.abjoin(T, T, 3))

def device_calls(state):
    step(state + " get_device_count", tv.get_device_count)
    step(state + " get_current_device", tv.get_current_device)
    step(state + " use_device(0)", lambda: tv.use_device(0))
    step(state + " use_device(device=0)", lambda: tv.use_device(device=0))
    step(state + " use_device(1)", lambda: tv.use_device(1))
    step(state + " use_device(-1)", lambda: tv.use_device(-1))
    step(state + " use_device(2**31)", lambda: tv.use_device(2**31))
    step(state + " get_current_device after use_device", tv.get_current_device)

device_calls("fresh")
array_calls("fresh")
step("fresh finalize", tv.finalize)
step("initialize", tv.initialize)
device_calls("initialized")
array_calls("initialized")
step("second initialize", tv.initialize)
step("still initialized", tv.get_device_count)
step("finalize", tv.finalize)
device_calls("finalized")
array_calls("finalized")
step("second finalize", tv.finalize)
step("initialize again", tv.initialize)
step("finalize again", tv.finalize)
step("initialize a third time", tv.initialize)

extra = tv._cleanup
del tv._cleanup
step("_cleanup deleted, capsule still referenced", tv.get_device_count)
del extra
step("capsule destroyed", tv.get_device_count)
step("capsule destroyed, finalize", tv.finalize)
step("capsule destroyed, initialize", tv.initialize)
step("capsule destroyed, initialized again", tv.get_device_count)
print(json.dumps(outcomes))
"""

TYPE_ERROR = "use_device(): incompatible function arguments."
ARRAY_FUNCTIONS = [
    "sliding_dot_product",
    "compute_mean_std",
    "selfjoin",
    "selfjoin_batch",
    "abjoin",
]


def device_outcomes(state, initialized):
    def expect(outcome):
        return outcome if initialized else ["RuntimeError", NOT_INITIALIZED]

    return [
        (f"{state} get_device_count", expect(["ok", "1"])),
        (f"{state} get_current_device", expect(["ok", "0"])),
        (f"{state} use_device(0)", expect(["ok", "None"])),
        (f"{state} use_device(device=0)", expect(["ok", "None"])),
        (f"{state} use_device(1)", expect(["RuntimeError", DEVICE_ERROR])),
        (f"{state} use_device(-1)", expect(["RuntimeError", DEVICE_ERROR])),
        # the argument is converted before the state is tested
        (f"{state} use_device(2**31)", ["TypeError", TYPE_ERROR]),
        (f"{state} get_current_device after use_device", expect(["ok", "0"])),
    ]


def array_outcomes(state, initialized):
    return [
        (
            f"{state} {name}",
            ["ok", "tuple" if name == "compute_mean_std" else "ndarray"]
            if initialized
            else ["RuntimeError", NOT_INITIALIZED],
        )
        for name in ARRAY_FUNCTIONS
    ]


EXPECTED = [
    *device_outcomes("fresh", False),
    *array_outcomes("fresh", False),
    ("fresh finalize", ["RuntimeError", FINALIZE_FIRST]),
    ("initialize", ["ok", "None"]),
    *device_outcomes("initialized", True),
    *array_outcomes("initialized", True),
    ("second initialize", ["RuntimeError", ALREADY_INITIALIZED]),
    ("still initialized", ["ok", "1"]),
    ("finalize", ["ok", "None"]),
    *device_outcomes("finalized", False),
    *array_outcomes("finalized", False),
    ("second finalize", ["RuntimeError", FINALIZE_FIRST]),
    ("initialize again", ["ok", "None"]),
    ("finalize again", ["ok", "None"]),
    ("initialize a third time", ["ok", "None"]),
    ("_cleanup deleted, capsule still referenced", ["ok", "1"]),
    ("capsule destroyed", ["RuntimeError", NOT_INITIALIZED]),
    ("capsule destroyed, finalize", ["RuntimeError", FINALIZE_FIRST]),
    ("capsule destroyed, initialize", ["ok", "None"]),
    ("capsule destroyed, initialized again", ["ok", "1"]),
]


@pytest.fixture(scope="module")
def lifecycle():
    proc = run_python(LIFECYCLE)
    assert proc.stderr == ""
    return json.loads(proc.stdout)


def test_lifecycle_walks_every_step(lifecycle):
    assert list(lifecycle) == [label for label, _ in EXPECTED]


@pytest.mark.parametrize("label, outcome", EXPECTED, ids=[e[0] for e in EXPECTED])
def test_lifecycle_step(lifecycle, label, outcome):
    got = lifecycle[label]
    if outcome[0] == "TypeError":
        assert got[0] == "TypeError" and got[1].startswith(outcome[1])
    else:
        assert got == outcome


# Programs that end without finalize(), after it, or after the capsule went away while
# uninitialized: the module teardown must leave the interpreter exiting cleanly.
EXITS = {
    "never finalized": "tv.initialize(); print(tv.selfjoin(np.arange(10.0), 3).size)",
    "finalized": "tv.initialize(); tv.finalize(); print(8)",
    "capsule gone while uninitialized": (
        "del tv._cleanup; tv.initialize(); print(tv.compute_mean_std(np.arange(10.0), 3)[0].size)"
    ),
}


@pytest.mark.parametrize("body", EXITS.values(), ids=EXITS.keys())
def test_interpreter_exits_cleanly(body):
    proc = run_python("import numpy as np\nimport _tavirel as tv\n" + body, check=False)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "8\n", "")


EXPORTED = [
    "tavirel::initialize()",
    "tavirel::finalize()",
    "tavirel::get_device_count()",
    "tavirel::use_device(int)",
    "tavirel::get_current_device()",
    (
        "tavirel::sliding_dot_product(double const*, double const*, double*, unsigned long, "
        "unsigned long)"
    ),
    "tavirel::compute_mean_std(double const*, double*, double*, unsigned long, unsigned long)",
    "tavirel::selfjoin(double const*, double*, unsigned long, unsigned long, bool)",
    (
        "tavirel::selfjoin_batch(double const*, double*, unsigned long, unsigned long, "
        "unsigned long, bool)"
    ),
    (
        "tavirel::abjoin(double const*, double const*, double*, unsigned long, unsigned long, "
        "unsigned long, bool)"
    ),
    "compute_mean_std(double const*, double*, double*, unsigned long, unsigned long)",
    "compute_squared_sum(double const*, double*, unsigned long, unsigned long)",
    (
        "sliding_dot_product_fft(double const*, double const*, double*, unsigned long, "
        "unsigned long)"
    ),
    (
        "sliding_dot_product_naive(double const*, double const*, double*, unsigned long, "
        "unsigned long)"
    ),
    "stomp::selfjoin<true>(",
    "stomp::selfjoin<false>(",
    "stomp::selfjoin_rows<true>(",
    "stomp::abjoin<true>(",
    "stomp::abjoin<false>(",
    "stomp::abjoin_rows<true>(",
    "PyInit__tavirel",
]
NOT_EXPORTED = ["stomp::selfjoin_rows<false>", "stomp::abjoin_rows<false>"]


@pytest.fixture(scope="module")
def exported_symbols():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(
        ["nm", "-D", "--defined-only", "-C", _tavirel.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    # "address type name"; templates demangle with their return type in front
    return [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]


@pytest.mark.parametrize("symbol", EXPORTED)
def test_symbol_exported(exported_symbols, symbol):
    if symbol.endswith("("):  # the engines: any parameter list
        assert any(s.startswith("void " + symbol) for s in exported_symbols)
    else:
        assert symbol in exported_symbols


@pytest.mark.parametrize("symbol", NOT_EXPORTED)
def test_symbol_not_exported(exported_symbols, symbol):
    assert not any(symbol in s for s in exported_symbols)
