## -*- texinfo -*-
## @deftypefn {} {@var{model} =} load_model (@var{file})
## Read a model file (JSON, see models/README.md) into the model struct that
## @code{qiv3 ("Initialize", @var{model})} takes.
##
## The struct matches what the C++ test loader builds from the same file:
## @code{joints}, @code{segments}, @code{dofs} and @code{muscles} are 1 x n cell
## arrays of 1 x 1 structs, vectors are columns, and matrices such as
## @code{lparams} have one row per polynomial term.
## @end deftypefn
function model = load_model (file)
  if (nargin != 1 || ! ischar (file))
    print_usage ();
  endif
  ## A bare file name is looked up on the load path too (models/ is on it in the tests).
  if (isempty (stat (file)))
    found = file_in_loadpath (file);
    if (! isempty (found))
      file = found;
    endif
  endif
  model = jsondecode (fileread (file));
  for name = {"joints", "segments", "dofs", "muscles"}
    if (isfield (model, name{1}))
      model.(name{1}) = to_cell_row (model.(name{1}));
    endif
  endfor
  if (isfield (model, "muscles"))
    for m = 1:numel (model.muscles)
      model.muscles{m} = fix_muscle (model.muscles{m});
    endfor
  endif
endfunction

## jsondecode gives an n x 1 struct array when all objects have the same fields,
## an n x 1 cell array when they differ, and [] for an empty array.
function c = to_cell_row (v)
  if (isstruct (v))
    c = reshape (num2cell (v), 1, []);
  elseif (iscell (v))
    c = reshape (v, 1, []);
  elseif (isempty (v))
    c = cell (1, 0);
  else
    error ("load_model: expected an array of objects");
  endif
endfunction

## Exponent matrices are count x dof_count, one row per term. jsondecode already gives
## that for every non-empty shape ([[0,1,2]] is 1 x 3, [[1],[2]] is 2 x 1), but turns rows
## that are themselves empty ([[], []]) into a cell array; make those count x 0 doubles.
function s = fix_muscle (s)
  for f = {"lparams", "xparams", "yparams", "zparams"}
    if (isfield (s, f{1}) && iscell (s.(f{1})))
      v = s.(f{1});
      if (all (cellfun ("isempty", v(:))))
        s.(f{1}) = zeros (numel (v), 0);
      else
        error ("load_model: %s of muscle '%s' is not a matrix", f{1}, s.name);
      endif
    endif
  endfor
endfunction
