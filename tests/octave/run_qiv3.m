## Test helper: runs qiv3 with nout outputs and returns what it printed and its error message.
function [printed, message] = run_qiv3 (nout, varargin)
  ## Calls qiv3 with nout outputs; returns what it printed and its error message ("" if none).
  message = "";
  outs = cell (1, nout);
  if (nout == 0)
    printed = evalc ("try; qiv3 (varargin{:}); catch err; message = err.message; end_try_catch");
  else
    printed = evalc ("try; [outs{:}] = qiv3 (varargin{:}); catch err; message = err.message; end_try_catch");
  endif
endfunction
