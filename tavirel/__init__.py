"""Fast, exact matrix profiles of time series."""
