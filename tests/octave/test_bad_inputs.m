## Malformed input that a user can plausibly type, command by command, through the real module:
## the wrong class, a row for a column, a wrong length, empty, sparse, complex, NaN where it
## matters, too many inputs or outputs. Each row of a table gives the call, the message it must
## raise (Octave prefixes "qiv3: ") and the lines printed before it, "" meaning none. A message of
## "" means the call is accepted. Nothing may change the model in use.

%!function message = attempt (nout, varargin)
%!  ## The call's error message, "" if it succeeded. What it prints goes to the caller's evalc.
%!  message = "";
%!  outs = cell (1, nout);
%!  try
%!    if (nout == 0)
%!      qiv3 (varargin{:});
%!    else
%!      [outs{1:nout}] = qiv3 (varargin{:});
%!    endif
%!  catch err
%!    message = err.message;
%!  end_try_catch
%!endfunction

%!function run_table (cases)
%!  ## cases: {nout, {inputs...}, message, printed}; the "Initialize" banner is taken off what
%!  ## the call printed before it is compared.
%!  for k = 1:rows (cases)
%!    [nout, inputs, expected, detail] = cases{k, :};
%!    message = "";
%!    printed = evalc ("message = attempt (nout, inputs{:});");
%!    banner = [repmat("*", 1, 53) "\n*" blanks(22) "QIV3MEX" blanks(22) "*\n" ...
%!              repmat("*", 1, 53) "\nInitializing...\n"];
%!    if (strncmp (printed, banner, numel (banner)))
%!      printed = printed(numel (banner) + 1:end);
%!    endif
%!    if (! isempty (expected))
%!      expected = ["qiv3: " expected];
%!    endif
%!    same = @(a, b) (isempty (a) && isempty (b)) || strcmp (a, b);  # 1x0 and 0x0 texts alike
%!    if (! same (message, expected) || (! isempty (expected) && ! same (printed, detail)))
%!      error ("row %d (%s): got message \"%s\" after \"%s\", expected \"%s\" after \"%s\"", k, ...
%!             disp_inputs (inputs), message, undo_string_escapes (printed), expected, ...
%!             undo_string_escapes (detail));
%!    endif
%!  endfor
%!endfunction

%!function s = disp_inputs (inputs)
%!  s = strjoin (cellfun (@(a) sprintf ("%s %s", class (a), mat2str (size (a))), inputs, ...
%!                        "UniformOutput", false), ", ");
%!endfunction

%!function answers = model_answers (n)
%!  ## What the model in use answers at a fixed state: compared before and after the refusals.
%!  x = [linspace(-0.2, 0.3, 11)'; linspace(0.1, -0.1, 11)'; ones(n, 1); 0.3 * ones(n, 1)];
%!  answers = cell (1, 8);
%!  [answers{1:7}] = qiv3 ("Dynamics", x, 0.1 * x, 0.2 * ones (n, 1), [1; 2; 3; 4; 5], [0.1; -2], [1; 2; 3]);
%!  answers{8} = {qiv3("LCEopt"), qiv3("SEEslack"), qiv3("MuscleMass"), qiv3("Limits"), ...
%!                qiv3("Musclename", n), qiv3("crossGH", n), qiv3("Momentarms", x)};
%!endfunction

%!shared model, n, ns, x, u, before
%! model = load_model (file_in_loadpath ("example.json"));
%! evalc ("qiv3 ('Initialize', model)");
%! n = numel (model.muscles);
%! ns = 22 + 2 * n;
%! x = [0.1 * ones(11, 1); zeros(11, 1); ones(n, 1); 0.5 * ones(n, 1)];
%! u = 0.5 * ones (n, 1);
%! before = model_answers (n);

%!test
%! ## "Dynamics": the vectors x, xdot, u, M, exF and handF, one fault at a time
%! type = "Incorrect type for input.";
%! size_ = "Incorrect size for input.";
%! dbl = @(k) sprintf ("Input %d must be double\n", k);
%! full_ = @(k) sprintf ("Input %d must be a full (not sparse) array\n", k);
%! col = @(k, len) sprintf ("Input %d must be a %d x 1 column vector\n", k, len);
%! m5 = zeros (5, 1);  e2 = zeros (2, 1);  h3 = zeros (3, 1);
%! bad = {single(x), type, 1;   int32(x), type, 1;   x > 0, type, 1;   repmat("a", ns, 1), type, 1;
%!        num2cell(x), type, 1; struct("x", x), type, 1;   complex(x), type, 1;
%!        sparse(x), type, 2;   x', size_, 3;   x(1:end-1), size_, 3;   [x; 0], size_, 3;
%!        [], size_, 3;         zeros(0, 1), size_, 3;   [x, x], size_, 3;   reshape(x, 1, 1, ns), size_, 3;
%!        "x", type, 1};
%! cases = {};
%! details = {dbl, full_, @(k) col(k, ns)};
%! for b = 1:rows (bad)
%!   detail = details{bad{b, 3}};
%!   cases(end+1, :) = {1, {"Dynamics", bad{b, 1}, x, u}, bad{b, 2}, detail(2)};
%!   cases(end+1, :) = {7, {"Dynamics", x, bad{b, 1}, u, m5, e2, h3}, bad{b, 2}, detail(3)};
%! endfor
%! cases = [cases;
%!   {4, {"Dynamics", x, x, u'},                size_, col(4, n);
%!    4, {"Dynamics", x, x, [u; 0]},            size_, col(4, n);
%!    4, {"Dynamics", x, x, []},                size_, col(4, n);
%!    4, {"Dynamics", x, x, true(n, 1)},        type,  dbl(4);
%!    4, {"Dynamics", x, x, single(u)},         type,  dbl(4);
%!    5, {"Dynamics", x, x, u, m5'},            size_, col(5, 5);
%!    5, {"Dynamics", x, x, u, zeros(4, 1)},    size_, col(5, 5);
%!    5, {"Dynamics", x, x, u, []},             size_, col(5, 5);
%!    5, {"Dynamics", x, x, u, m5 + 1i},        type,  dbl(5);
%!    6, {"Dynamics", x, x, u, m5, e2'},        size_, col(6, 2);
%!    6, {"Dynamics", x, x, u, m5, zeros(3, 1)}, size_, col(6, 2);
%!    6, {"Dynamics", x, x, u, m5, int32(e2)},  type,  dbl(6);
%!    7, {"Dynamics", x, x, u, m5, e2, h3'},    size_, col(7, 3);
%!    7, {"Dynamics", x, x, u, m5, e2, zeros(2, 1)}, size_, col(7, 3);
%!    7, {"Dynamics", x, x, u, m5, e2, sparse(h3)}, type, full_(7);
%!    1, {"Dynamics", x, x},                    "Three inputs (x,xdot,u) are needed for command 'Dynamics'.", "";
%!    1, {"Dynamics"},                          "Three inputs (x,xdot,u) are needed for command 'Dynamics'.", "";
%!    1, {"Dynamics", x, x, u, m5, e2, h3, h3}, ...
%!       "No more than six inputs (x,xdot,u,M,exF,handF) are allowed for command 'Dynamics'.", "";
%!    0, {"Dynamics", x, x, u},  "One, four, five, six, or seven outputs must be given for qiv3mex dynamics.", "";
%!    2, {"Dynamics", x, x, u},  "One, four, five, six, or seven outputs must be given for qiv3mex dynamics.", "";
%!    3, {"Dynamics", x, x, u},  "One, four, five, six, or seven outputs must be given for qiv3mex dynamics.", "";
%!    8, {"Dynamics", x, x, u},  "One, four, five, six, or seven outputs must be given for qiv3mex dynamics.", "";
%!    ## the input checks come before any work, so the output count is refused first
%!    2, {"Dynamics", single(x), x, u},  "One, four, five, six, or seven outputs must be given for qiv3mex dynamics.", "";
%!    ## NaN and infinities are values, not faults
%!    7, {"Dynamics", NaN(ns, 1), x, u},                  "", "";
%!    4, {"Dynamics", x, Inf(ns, 1), NaN(n, 1)},          "", "";
%!    7, {"Dynamics", x, x, u, NaN(5, 1), [Inf; -Inf], NaN(3, 1)}, "", ""}];
%! run_table (cases);

%!test
%! ## the six state queries: exactly one input, x, and at most one output
%! type = "Incorrect type for input.";
%! size_ = "Incorrect size for input.";
%! col = sprintf ("Input 2 must be a %d x 1 column vector\n", ns);
%! for c = {"Jointmoments", "Muscleforces", "Musclelengths", "Momentarms", "Visualization", "Scapulacontact"}
%!   cmd = c{1};
%!   cases = {1, {cmd, single(x)},        type,  "Input 2 must be double\n";
%!            1, {cmd, int32(x)},         type,  "Input 2 must be double\n";
%!            1, {cmd, x ~= 0},           type,  "Input 2 must be double\n";
%!            1, {cmd, num2cell(x)},      type,  "Input 2 must be double\n";
%!            1, {cmd, struct("x", x)},   type,  "Input 2 must be double\n";
%!            1, {cmd, "x"},              type,  "Input 2 must be double\n";
%!            1, {cmd, complex(x)},       type,  "Input 2 must be double\n";
%!            1, {cmd, sparse(x)},        type,  "Input 2 must be a full (not sparse) array\n";
%!            1, {cmd, x'},               size_, col;
%!            1, {cmd, x(1:22)},          size_, col;
%!            1, {cmd, []},               size_, col;
%!            1, {cmd, [x, x]},           size_, col;
%!            1, {cmd},                   "Incorrect input.", sprintf("Command %s needs exactly one input (x).\n", cmd);
%!            1, {cmd, x, x},             "Incorrect input.", sprintf("Command %s needs exactly one input (x).\n", cmd);
%!            1, {cmd, x, x, u},          "Incorrect input.", sprintf("Command %s needs exactly one input (x).\n", cmd);
%!            2, {cmd, x},                "Incorrect output.", sprintf("Command %s has only one output.\n", cmd);
%!            ## the count tests come before x is looked at
%!            2, {cmd, single(x')},       "Incorrect output.", sprintf("Command %s has only one output.\n", cmd);
%!            0, {cmd, x},                "", "";
%!            1, {cmd, NaN(ns, 1)},       "", "";
%!            1, {cmd, [Inf(11, 1); -Inf(ns - 11, 1)]}, "", ""};
%!   run_table (cases);
%! endfor

%!test
%! ## the queries without a state: no input, one output
%! for c = {"LCEopt", "SEEslack", "MuscleMass", "Limits"}
%!   cmd = c{1};
%!   cases = {1, {cmd, 1},        sprintf("No inputs must be given for command %s.", cmd), "";
%!            1, {cmd, []},       sprintf("No inputs must be given for command %s.", cmd), "";
%!            1, {cmd, "all"},    sprintf("No inputs must be given for command %s.", cmd), "";
%!            1, {cmd, x},        sprintf("No inputs must be given for command %s.", cmd), "";
%!            2, {cmd},           sprintf("Command %s only has one output.", cmd), "";
%!            3, {cmd, 1},        sprintf("No inputs must be given for command %s.", cmd), ""};
%!   run_table (cases);
%! endfor

%!test
%! ## "crossGH" and "Musclename": one muscle number from 1 to the number of muscles
%! for c = {"crossGH", "for command 'crossGH'";  "Musclename", "with command 'Musclename'"}'
%!   [cmd, tail] = c{:};
%!   range = sprintf ("Muscle number out of range in command '%s'.", cmd);
%!   invalid = sprintf ("Muscle number must be a nonempty double array in command '%s'.", cmd);
%!   cases = {1, {cmd},            sprintf("One input (muscle number) must be given %s.", tail), "";
%!            1, {cmd, 1, 2},      sprintf("One input (muscle number) must be given %s.", tail), "";
%!            2, {cmd, 1},         sprintf("Command '%s' only has one output.", cmd), "";
%!            1, {cmd, 0},         range, "";
%!            1, {cmd, n + 1},     range, "";
%!            1, {cmd, -1},        range, "";
%!            1, {cmd, 0.5},       range, "";
%!            1, {cmd, NaN},       range, "";
%!            1, {cmd, Inf},       range, "";
%!            1, {cmd, -Inf},      range, "";
%!            1, {cmd, 1e10},      range, "";
%!            1, {cmd, sparse(1, 1)}, range, "";
%!            1, {cmd, []},        invalid, "";
%!            1, {cmd, zeros(0, 3)}, invalid, "";
%!            1, {cmd, int32(1)},  invalid, "";
%!            1, {cmd, single(1)}, invalid, "";
%!            1, {cmd, true},      invalid, "";
%!            1, {cmd, "1"},       invalid, "";
%!            1, {cmd, {1}},       invalid, "";
%!            1, {cmd, struct("m", 1)}, invalid, "";
%!            1, {cmd, 1.9},       "", "";
%!            1, {cmd, [n; 0]},    "", "";
%!            1, {cmd, 1 + 2i},    "", "";
%!            0, {cmd, sparse(n)}, "", ""};
%!   run_table (cases);
%! endfor

%!test
%! ## command strings
%! cases = {1, {},                     "At least one input argument is needed.", "";
%!          1, {"dynamics", x, x, u},  "Unknown command.", "Command given was: dynamics\n";
%!          1, {"Dynamics ", x, x, u}, "Unknown command.", "Command given was: Dynamics \n";
%!          1, {"initialize", model},  "Unknown command.", "Command given was: initialize\n";
%!          1, {"lceopt"},             "Unknown command.", "Command given was: lceopt\n";
%!          1, {"LCEOPT"},             "Unknown command.", "Command given was: LCEOPT\n";
%!          1, {"Muscle name", 1},     "Unknown command.", "Command given was: Muscle name\n";
%!          1, {{"Limits"}},           "First argument must be a string.", "";
%!          1, {1},                    "First argument must be a string.", "";
%!          1, {int8("Limits")},       "First argument must be a string.", "";
%!          1, {@qiv3},                "First argument must be a string.", "";
%!          1, {"Limits"'},            "First argument must be a row vector.", "";
%!          1, {["Limits"; "Limits"]}, "First argument must be a row vector.", "";
%!          1, {""},                   "First argument must be a row vector.", ""};
%! run_table (cases);

%!test
%! ## "Initialize": the model argument and its fields
%! bad = @(field, value) setfield (model, field, value);
%! muscle1 = @(field, value) setfield (model, "muscles", ...
%!                                     [{setfield(model.muscles{1}, field, value)}, model.muscles(2:end)]);
%! without = @(s, field) rmfield (s, field);
%! valid = "Valid field with this name not found in parameters structure.";
%! ivalid = "Initialize: Valid field with this name not found in parameters structure.";
%! few = "Initialize: Field with this name has too few elements.";
%! count = "Initialize: Count in this field must be a number from 0 to 2147483647.";
%! cell_not_struct = "Initialize: Cell of this field does not hold a struct.";
%! muscles_not_cell = setfield (model, "muscles", model.muscles{1});
%! joints_struct_array = setfield (model, "joints", [model.joints{1}, model.joints{1}]);
%! dofs3 = model;  dofs3.dofs{3} = 5;
%! muscle_empty = model;  muscle_empty.muscles{1} = [];
%! short_lparams = muscle1 ("lparams", model.muscles{1}.lparams(1:end-1, :));
%! cases = {1, {"Initialize"},                       "Initialize: Two input arguments required.", "";
%!          1, {"Initialize", model, model},         "Initialize: Two input arguments required.", "";
%!          1, {"Initialize", "example.json"},       "Dynamics: Incorrect size for parameters, must be 1 x 1.", "";
%!          1, {"Initialize", [model, model]},       "Dynamics: Incorrect size for parameters, must be 1 x 1.", "";
%!          1, {"Initialize", struct([])},           "Dynamics: Incorrect size for parameters, must be 1 x 1.", "";
%!          1, {"Initialize", []},                   "Dynamics: Incorrect size for parameters, must be 1 x 1.", "";
%!          1, {"Initialize", {model}},              "Initialize: Incorrect type for parameters, must be struct.", "";
%!          1, {"Initialize", 1},                    "Initialize: Incorrect type for parameters, must be struct.", "";
%!          1, {"Initialize", struct()},             valid, "field name: gravity\n";
%!          1, {"Initialize", without(model, "gravity")}, valid, "field name: gravity\n";
%!          1, {"Initialize", bad("gravity", single([0; -9.81; 0]))}, valid, "field name: gravity\n";
%!          1, {"Initialize", bad("gravity", int32([0; -9; 0]))}, valid, "field name: gravity\n";
%!          1, {"Initialize", bad("gravity", [0; -9.81; 0] + 1i)}, valid, "field name: gravity\n";
%!          1, {"Initialize", bad("gravity", "down")}, valid, "field name: gravity\n";
%!          1, {"Initialize", bad("gravity", {0, -9.81, 0})}, valid, "field name: gravity\n";
%!          1, {"Initialize", bad("gravity", reshape ([0; -9.81; 0], 1, 1, 3))}, valid, "field name: gravity\n";
%!          1, {"Initialize", bad("gravity", [0; -9.81])}, few, "field name: gravity\n";
%!          1, {"Initialize", bad("gravity", [])},   few, "field name: gravity\n";
%!          1, {"Initialize", bad("gravity", sparse([0; -9.81; 0]))}, ...
%!             "Initialize: Field with this name must not be sparse.", "field name: gravity\n";
%!          1, {"Initialize", bad("nDofs", NaN)},    "Initialize: nDofs is not consistent with this version of the MEX function.", "";
%!          1, {"Initialize", bad("nDofs", 10)},     "Initialize: nDofs is not consistent with this version of the MEX function.", "";
%!          1, {"Initialize", bad("nSegments", 13)}, "Initialize: nSegments is not consistent with this version of the MEX function.", "";
%!          1, {"Initialize", bad("nMus", NaN)},     count, "field name: nMus\n";
%!          1, {"Initialize", bad("nMus", -1)},      count, "field name: nMus\n";
%!          1, {"Initialize", bad("nMus", Inf)},     count, "field name: nMus\n";
%!          1, {"Initialize", bad("nMus", 201)},     "Initialize: too many muscles.", "";
%!          1, {"Initialize", bad("nMus", n + 1)},   "Initialize: muscles field has fewer cells than nMus.", ...
%!             sprintf("Muscle number: %d\n", n + 1);
%!          1, {"Initialize", without(model, "muscles")}, "Initialize: no muscles field found in model.", "";
%!          1, {"Initialize", muscles_not_cell},     "Initialize: muscles field is not a cell array.", "";
%!          1, {"Initialize", without(model, "joints")}, ivalid, "field name: joints\n";
%!          1, {"Initialize", joints_struct_array},  ivalid, "field name: joints\n";
%!          1, {"Initialize", bad("segments", model.segments(1:13))}, ...
%!             "Initialize: Field with this name has too few cells.", "field name: segments\nCell number: 14\n";
%!          1, {"Initialize", dofs3}, cell_not_struct, "field name: dofs\nCell number: 3\n";
%!          1, {"Initialize", muscle_empty}, "Initialize: muscles cell does not hold a struct.", "Muscle number: 1\n";
%!          1, {"Initialize", setfield(model, "muscles", [{without(model.muscles{1}, "name")}, model.muscles(2:end)])}, ...
%!             "Initialize: no name field found in muscle.", "";
%!          1, {"Initialize", muscle1("lceopt", single(0.1))}, valid, "field name: lceopt\n";
%!          1, {"Initialize", muscle1("lceopt", [])}, few, "Muscle number: 1\nfield name: lceopt\n";
%!          1, {"Initialize", muscle1("dof_count", 12)}, "Initialize: too many degrees of freedom in muscle path.", "Muscle number: 1\n";
%!          1, {"Initialize", muscle1("dof_count", NaN)}, count, "Muscle number: 1\nfield name: dof_count\n";
%!          1, {"Initialize", muscle1("dof_indeces", [1; 2; 12])}, ...
%!             "Initialize: DOF number out of range in muscle path.", "Muscle number: 1\nfield name: dof_indeces\n";
%!          1, {"Initialize", muscle1("dof_indeces", [0; 1; 2])}, ...
%!             "Initialize: DOF number out of range in muscle path.", "Muscle number: 1\nfield name: dof_indeces\n";
%!          1, {"Initialize", muscle1("dof_indeces", [1; 2])}, few, "Muscle number: 1\nfield name: dof_indeces\n";
%!          1, {"Initialize", muscle1("lparam_count", 71)}, "Initialize: too many polynomial terms in muscle path.", "Muscle number: 1\n";
%!          1, {"Initialize", muscle1("lparam_count", -1)}, count, "Muscle number: 1\nfield name: lparam_count\n";
%!          1, {"Initialize", short_lparams},        few, "Muscle number: 1\nfield name: lparams\n";
%!          1, {"Initialize", muscle1("crossesGH", 1)}, valid, "field name: xparam_count\n";
%!          ## the form of a field does not matter, only its elements
%!          0, {"Initialize", bad("gravity", [0, -9.81, 0])}, "", ""};
%! run_table (cases);

%!test
%! ## after every refusal above the model in use answers exactly as before
%! assert (isequaln (model_answers (n), before));
