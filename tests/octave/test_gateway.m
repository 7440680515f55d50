## The command entry through the real module: the checks of every call, the command table, the
## input vectors and the queries that need no state. What a user sees: messages (prefixed
## "qiv3: " by Octave), the lines printed before them, and the results.


%!test
%! ## A module that has loaded no model refuses every recognised command, ahead of the command's
%! ## own tests; an unrecognised command is still reported as such.
%! clear qiv3
%! commands = {"LCEopt", "Visualization", "SEEslack", "MuscleMass", "Scapulacontact", ...
%!             "Jointmoments", "Muscleforces", "Momentarms", "Musclename", "Musclelengths", ...
%!             "crossGH", "Limits", "Dynamics"};
%! for c = commands
%!   [out, msg] = run_qiv3 (1, c{1});
%!   assert (msg, "qiv3: Model was not initialized.");
%!   assert (out, sprintf ("Command given: %s\n", c{1}));
%!   [out, msg] = run_qiv3 (2, c{1}, 1, 2, 3);
%!   assert (msg, "qiv3: Model was not initialized.");
%!   assert (out, sprintf ("Command given: %s\n", c{1}));
%! endfor
%! [out, msg] = run_qiv3 (0, "limits");
%! assert (msg, "qiv3: Unknown command.");
%! assert (out, "Command given was: limits\n");

%!test
%! ## the checks made on every call, in order
%! cases = {{},                        "At least one input argument is needed.";
%!          {3},                       "First argument must be a string.";
%!          {{"Limits"}},              "First argument must be a string.";
%!          {["Limits"; "LCEopt"]},    "First argument must be a row vector.";
%!          {""},                      "First argument must be a row vector.";
%!          {["Limits"; "LCEopt"], 1}, "First argument must be a row vector."};
%! for k = 1:rows (cases)
%!   [out, msg] = run_qiv3 (9, cases{k, 1}{:});
%!   assert (msg, ["qiv3: " cases{k, 2}]);
%!   assert (out, "");
%! endfor

%!test
%! ## comparison is exact and case-sensitive; a 1x0 text reaches it too
%! for c = {"lceopt", "LIMITS", "Initialize ", " Limits", "Dynamic", char(zeros (1, 0))}
%!   [out, msg] = run_qiv3 (1, c{1});
%!   assert (msg, "qiv3: Unknown command.");
%!   assert (out, sprintf ("Command given was: %s\n", c{1}));
%! endfor

%!test
%! ## From here on the fixture model with three muscles is loaded.
%! evalc ("qiv3 ('Initialize', fixture_model (3))");
%! assert (qiv3 ("LCEopt"), 0.1 + 0.01 * (1:3)');

%!test
%! ## input and output counts of the commands that need no state
%! cases = {"LCEopt",     1, {1},    "No inputs must be given for command LCEopt.";
%!          "LCEopt",     2, {1},    "No inputs must be given for command LCEopt.";
%!          "LCEopt",     2, {},     "Command LCEopt only has one output.";
%!          "SEEslack",   0, {1},    "No inputs must be given for command SEEslack.";
%!          "SEEslack",   2, {},     "Command SEEslack only has one output.";
%!          "MuscleMass", 1, {1, 2}, "No inputs must be given for command MuscleMass.";
%!          "MuscleMass", 3, {},     "Command MuscleMass only has one output.";
%!          "Limits",     1, {1},    "No inputs must be given for command Limits.";
%!          "Limits",     2, {},     "Command Limits only has one output.";
%!          "crossGH",    1, {},     "One input (muscle number) must be given for command 'crossGH'.";
%!          "crossGH",    1, {1, 2}, "One input (muscle number) must be given for command 'crossGH'.";
%!          "crossGH",    2, {1},    "Command 'crossGH' only has one output.";
%!          "Musclename", 1, {},     "One input (muscle number) must be given with command 'Musclename'.";
%!          "Musclename", 2, {1, 2}, "One input (muscle number) must be given with command 'Musclename'.";
%!          "Musclename", 2, {1},    "Command 'Musclename' only has one output."};
%! for k = 1:rows (cases)
%!   [out, msg] = run_qiv3 (cases{k, 2}, cases{k, 1}, cases{k, 3}{:});
%!   assert (msg, ["qiv3: " cases{k, 4}]);
%!   assert (out, "");
%! endfor

%!test
%! ## the state queries: counts first (with a detail line), then x
%! x = zeros (28, 1);
%! for c = {"Jointmoments", "Muscleforces", "Musclelengths", "Momentarms", "Visualization", ...
%!          "Scapulacontact"}
%!   [out, msg] = run_qiv3 (1, c{1});
%!   assert ({out, msg}, {sprintf("Command %s needs exactly one input (x).\n", c{1}), ...
%!                        "qiv3: Incorrect input."});
%!   [out, msg] = run_qiv3 (1, c{1}, x, x);
%!   assert ({out, msg}, {sprintf("Command %s needs exactly one input (x).\n", c{1}), ...
%!                        "qiv3: Incorrect input."});
%!   [out, msg] = run_qiv3 (2, c{1}, x');
%!   assert ({out, msg}, {sprintf("Command %s has only one output.\n", c{1}), ...
%!                        "qiv3: Incorrect output."});
%!   [out, msg] = run_qiv3 (1, c{1}, x');
%!   assert ({out, msg}, {"Input 2 must be a 28 x 1 column vector\n", "qiv3: Incorrect size for input."});
%!   [out, msg] = run_qiv3 (0, c{1}, single (x'));
%!   assert ({out, msg}, {"Input 2 must be double\n", "qiv3: Incorrect type for input."});
%!   [out, msg] = run_qiv3 (0, c{1}, sparse (x));
%!   assert ({out, msg}, {"Input 2 must be a full (not sparse) array\n", "qiv3: Incorrect type for input."});
%!   [out, msg] = run_qiv3 (0, c{1}, complex (x));
%!   assert ({out, msg}, {"Input 2 must be double\n", "qiv3: Incorrect type for input."});
%!   [out, msg] = run_qiv3 (0, c{1}, true (28, 1));
%!   assert ({out, msg}, {"Input 2 must be double\n", "qiv3: Incorrect type for input."});
%! endfor

%!test
%! ## "Dynamics": input counts, then output counts, then x, xdot and u in order
%! x = zeros (28, 1);  u = zeros (3, 1);  m = zeros (5, 1);
%! three = "qiv3: Three inputs (x,xdot,u) are needed for command 'Dynamics'.";
%! assert (nthargout (2, @run_qiv3, 1, "Dynamics"), three);
%! assert (nthargout (2, @run_qiv3, 2, "Dynamics", x, x), three);
%! assert (nthargout (2, @run_qiv3, 1, "Dynamics", x, x, u, m, m, m, m), ...
%!         "qiv3: No more than six inputs (x,xdot,u,M,exF,handF) are allowed for command 'Dynamics'.");
%! for nout = [0, 2, 3, 8]
%!   [out, msg] = run_qiv3 (nout, "Dynamics", x, x, u);
%!   assert (msg, "qiv3: One, four, five, six, or seven outputs must be given for qiv3mex dynamics.");
%! endfor
%! cases = {{x(2:end), x, u},      "Input 2 must be a 28 x 1 column vector\n", "size";
%!          {single(x'), x, u},    "Input 2 must be double\n", "type";
%!          {x, x(2:end), u},      "Input 3 must be a 28 x 1 column vector\n", "size";
%!          {x, x, u'},            "Input 4 must be a 3 x 1 column vector\n", "size";
%!          {x, x, int32(u)},      "Input 4 must be double\n", "type";
%!          {x, sparse(x), u},     "Input 3 must be a full (not sparse) array\n", "type";
%!          {x, x, sparse(u)},     "Input 4 must be a full (not sparse) array\n", "type";
%!          {x, x, u, sparse(m)},  "Input 5 must be a full (not sparse) array\n", "type"};
%! for k = 1:rows (cases)
%!   for nout = [1, 7]
%!     [out, msg] = run_qiv3 (nout, "Dynamics", cases{k, 1}{:});
%!     assert (out, sprintf (cases{k, 2}));
%!     assert (msg, sprintf ("qiv3: Incorrect %s for input.", cases{k, 3}));
%!   endfor
%! endfor

%!test
%! ## "Dynamics" creates exactly the outputs asked for
%! x = zeros (28, 1);  u = zeros (3, 1);
%! x(1:11) = 0.1;  x(23:28) = 0.9;
%! for nout = [1, 4, 5, 6, 7]
%!   outs = cell (1, nout);
%!   [outs{:}] = qiv3 ("Dynamics", x, x, u);
%!   assert (size (outs{1}), [28, 1]);
%!   if (nout >= 4)
%!     assert (cellfun (@issparse, outs(2:4)));
%!   endif
%! endfor

%!test
%! ## the queries that need no state
%! qiv3 ("LCEopt");
%! assert (ans, 0.1 + 0.01 * (1:3)');
%! assert (qiv3 ("SEEslack"), 0.2 + 0.01 * (1:3)');
%! assert (qiv3 ("MuscleMass"), 0.01 * (1:3)');
%! assert (qiv3 ("Limits"), [-0.1; 0.2] * (1:11));
%! assert (qiv3 ("Musclename", 2), "muscle_2");
%! assert (qiv3 ("crossGH", 3), 1);
%! assert (qiv3 ("crossGH", 2), 0);

%!test
%! ## the muscle number: first element, truncated toward zero
%! numbers = {2.9, 2; 1, 1; 3.99, 3; [3 7], 3; [2; 1], 2; sparse(2), 2; sparse([2.5 0]), 2; 2 + 1i, 2};
%! for k = 1:rows (numbers)
%!   assert (qiv3 ("Musclename", numbers{k, 1}), sprintf ("muscle_%d", numbers{k, 2}));
%!   assert (qiv3 ("crossGH", numbers{k, 1}), mod (numbers{k, 2}, 2));
%! endfor
%! for c = {"crossGH", "Musclename"}
%!   for k = {0, 0.999, -0.5, NaN, Inf, -Inf, 4, 2^31, sparse(1, 1), sparse([0 2])}
%!     [out, msg] = run_qiv3 (1, c{1}, k{1});
%!     assert (msg, sprintf ("qiv3: Muscle number out of range in command '%s'.", c{1}));
%!   endfor
%!   for k = {[], zeros(1, 0), int32(2), single(2), "2", true, {2}, struct("a", 2)}
%!     [out, msg] = run_qiv3 (1, c{1}, k{1});
%!     assert (msg, sprintf ("qiv3: Muscle number must be a nonempty double array in command '%s'.", c{1}));
%!   endfor
%! endfor

%!test
%! ## a model without muscles
%! evalc ("qiv3 ('Initialize', fixture_model (0))");
%! assert (size (qiv3 ("LCEopt")), [0, 1]);
%! assert (size (qiv3 ("SEEslack")), [0, 1]);
%! assert (size (qiv3 ("MuscleMass")), [0, 1]);
%! assert (nthargout (2, @run_qiv3, 1, "crossGH", 1), "qiv3: Muscle number out of range in command 'crossGH'.");
%! [out, msg] = run_qiv3 (1, "Dynamics", zeros (22, 1), zeros (22, 1), zeros (1, 1));
%! assert ({out, msg}, {"Input 4 must be a 0 x 1 column vector\n", "qiv3: Incorrect size for input."});
%! assert (size (qiv3 ("Dynamics", zeros (22, 1), zeros (22, 1), zeros (0, 1))), [22, 1]);
