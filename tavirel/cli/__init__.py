"""The ``tavirel`` command: matrix profiles of series stored in files.

One module per command (`selfjoin`, `abjoin`, `batch`, `multi`, `watch`, `pan`, `demo`), each
with its ``HELP``, ``add_arguments`` and ``run``; the options several commands share are in
`_options`, what their runs share in `_run`, their summaries in `_summary`.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import traceback
from collections.abc import Sequence
from types import ModuleType

import tavirel
from tavirel._io import InputError
from tavirel._output import OutputError, Stopped, stop_on_signals
from tavirel.cli import abjoin, batch, demo, multi, pan, selfjoin, watch
from tavirel.cli._options import EPILOG
from tavirel.cli._run import Failure

COMMANDS: dict[str, ModuleType] = {
    "selfjoin": selfjoin,
    "abjoin": abjoin,
    "batch": batch,
    "multi": multi,
    "watch": watch,
    "pan": pan,
    "demo": demo,
}


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="tavirel",
        description="Exact matrix profiles of time series on all CPU cores.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("--version", action="version", version=f"tavirel {tavirel.__version__}")
    p.add_argument("--debug", action="store_true", help="show the traceback of an error")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, command in COMMANDS.items():
        s = sub.add_parser(
            name,
            help=command.HELP,
            description=command.HELP,
            epilog=EPILOG,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        s.set_defaults(run=command.run)
        # SUPPRESS keeps a --debug given before the command
        s.add_argument(
            "--debug", action="store_true", default=argparse.SUPPRESS, help=argparse.SUPPRESS
        )
        command.add_arguments(s)
    return p


def _end_by_signal(signum: int) -> None:
    """Say why the run ends and end the process by the signal itself, as its sender expects;
    no temporary file is left by then. A worker thread may still be in the engine, so the
    interpreter does not wind down."""
    with contextlib.suppress(OSError):
        sys.stdout.flush()
    what = "interrupted" if signum == signal.SIGINT else f"stopped by {signal.Signals(signum).name}"
    with contextlib.suppress(OSError):
        print(f"tavirel: {what}", file=sys.stderr, flush=True)
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # only if the signal did not end the process


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        with stop_on_signals():
            return args.run(args)
    except Stopped as s:
        _end_by_signal(s.signum)
        return 128 + s.signum
    except BrokenPipeError:  # the reader of our output went away: nobody to tell
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:  # when called outside the main thread, which gets no signals
        print("tavirel: interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # noqa: BLE001 - every error ends in one line, unless --debug
        if args.debug:
            traceback.print_exception(e)
        print(f"tavirel: error: {_message(e)}", file=sys.stderr)
        return 1


def _message(e: Exception) -> str:
    if isinstance(e, (InputError, OutputError, Failure)):
        return str(e)
    if isinstance(e, MemoryError):
        return "not enough memory for this input"
    if isinstance(e, OSError) and e.filename and e.strerror:
        return f"{e.filename}: {e.strerror}"
    return f"{type(e).__name__}: {e} (--debug shows where)"


__all__ = ["main"]
