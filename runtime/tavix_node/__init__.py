"""The Tavix node runtime: joins the cluster through `tavix_bindings` and serves the
local dashboard. `tavix-node` (or `python -m tavix_node`) runs it."""

# One version for the module, the runtime and the packages: the build's.
from tavix_bindings import __version__ as __version__
