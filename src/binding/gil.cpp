// (filled in with the binding layer)
