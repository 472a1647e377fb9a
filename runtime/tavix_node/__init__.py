"""The Tavix node runtime: joins the cluster through `tavix_bindings` and serves the
local dashboard. `tavix-node` (or `python -m tavix_node`) runs it."""

__version__ = "0.1.0"
