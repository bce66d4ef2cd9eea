// Filled in with the connect flow.
