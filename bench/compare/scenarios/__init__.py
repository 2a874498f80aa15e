"""Scenario groups; each `run(ctx)` checks, times and records its cases."""
