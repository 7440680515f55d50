## "Initialize" through the real module: the banner, the input tests, what a loaded model answers,
## and the refused models, which must leave the loaded model (or no model) in use. Messages reach
## Octave prefixed "qiv3: ".


%!function text = banner ()
%!  text = ["*****************************************************\n", ...
%!          "*                      QIV3MEX                      *\n", ...
%!          "*****************************************************\n", ...
%!          "Initializing...\n"];
%!endfunction

%!function s = answers ()
%!  ## What the queries that need no state say about the loaded model.
%!  s.lceopt = qiv3 ("LCEopt");
%!  s.lslack = qiv3 ("SEEslack");
%!  s.mass = qiv3 ("MuscleMass");
%!  s.limits = qiv3 ("Limits");
%!  s.names = arrayfun (@(m) qiv3 ("Musclename", m), 1:numel (s.lceopt), "UniformOutput", false);
%!  s.gh = arrayfun (@(m) qiv3 ("crossGH", m), 1:numel (s.lceopt));
%!endfunction

%!function cases = refused_models ()
%!  ## {model, lines printed after the banner, message} for models that "Initialize" refuses.
%!  field = "qiv3: Valid field with this name not found in parameters structure.";
%!  cell_field = "qiv3: Initialize: Valid field with this name not found in parameters structure.";
%!  count = "qiv3: Initialize: Count in this field must be a number from 0 to 2147483647.";
%!  short = "qiv3: Initialize: Field with this name has too few elements.";
%!  not_struct = "qiv3: Initialize: Cell of this field does not hold a struct.";
%!  base = fixture_model (3);
%!  cases = cell (0, 3);
%!  m = rmfield (base, "gravity");
%!  cases(end+1, :) = {m, "field name: gravity\n", field};
%!  for g = {single([0 -9.81 0]), int32([0 -9 0]), complex([0 -9.81 0]), zeros(1, 3, 2), true(1, 3), "abc"}
%!    m = base;  m.gravity = g{1};
%!    cases(end+1, :) = {m, "field name: gravity\n", field};
%!  endfor
%!  m = base;  m.nDofs = 10;
%!  cases(end+1, :) = {m, "", "qiv3: Initialize: nDofs is not consistent with this version of the MEX function."};
%!  m = base;  m.nDofs = NaN;
%!  cases(end+1, :) = {m, "", "qiv3: Initialize: nDofs is not consistent with this version of the MEX function."};
%!  m = base;  m.nSegments = 14.5;
%!  cases(end+1, :) = {m, "", "qiv3: Initialize: nSegments is not consistent with this version of the MEX function."};
%!  m = rmfield (base, "joints");
%!  cases(end+1, :) = {m, "field name: joints\n", cell_field};
%!  m = base;  m.joints = struct ("location", {1, 2});
%!  cases(end+1, :) = {m, "field name: joints\n", cell_field};
%!  m = base;  m.joints{5} = rmfield (m.joints{5}, "r1_axis");
%!  cases(end+1, :) = {m, "field name: r1_axis\n", field};
%!  m = base;  m.nMus = 201;  m = rmfield (m, "muscles");
%!  cases(end+1, :) = {m, "", "qiv3: Initialize: too many muscles."};
%!  m = base;  m.nMus = 0;  m = rmfield (m, "muscles");
%!  cases(end+1, :) = {m, "", "qiv3: Initialize: no muscles field found in model."};
%!  m = base;  m.muscles = [base.muscles{2}, base.muscles{2}];
%!  cases(end+1, :) = {m, "", "qiv3: Initialize: muscles field is not a cell array."};
%!  m = base;  m.muscles{2} = rmfield (m.muscles{2}, "name");
%!  cases(end+1, :) = {m, "", "qiv3: Initialize: no name field found in muscle."};
%!  m = base;  m.muscles{3}.dof_count = 12;
%!  cases(end+1, :) = {m, "Muscle number: 3\n", "qiv3: Initialize: too many degrees of freedom in muscle path."};
%!  m = base;  m.muscles{1}.lparam_count = 71;
%!  cases(end+1, :) = {m, "Muscle number: 1\n", "qiv3: Initialize: too many polynomial terms in muscle path."};
%!  m = base;  m.muscles{3}.yparam_count = 71;
%!  cases(end+1, :) = {m, "Muscle number: 3\n", "qiv3: Initialize: too many polynomial terms in y direction of GH force vector."};
%!  m = base;  m.muscles{2}.crossesGH = 1;
%!  cases(end+1, :) = {m, "field name: xparam_count\n", field};
%!  ## models that the records cannot hold
%!  for n = {-1, NaN, Inf, 2^31, 2^32 + 2}
%!    m = base;  m.nMus = n{1};
%!    cases(end+1, :) = {m, "field name: nMus\n", count};
%!  endfor
%!  m = base;  m.muscles{2}.dof_count = -1;
%!  cases(end+1, :) = {m, "Muscle number: 2\nfield name: dof_count\n", count};
%!  m = base;  m.muscles{3}.zparam_count = NaN;
%!  cases(end+1, :) = {m, "Muscle number: 3\nfield name: zparam_count\n", count};
%!  m = base;  m.muscles{2}.crossesGH = NaN;
%!  cases(end+1, :) = {m, "Muscle number: 2\nfield name: crossesGH\n", ...
%!                     "qiv3: Initialize: Value in this field must be an integer in the 32-bit range."};
%!  for d = {0, 12, 0.5, NaN}
%!    m = base;  m.muscles{2}.dof_indeces = [4; d{1}];
%!    cases(end+1, :) = {m, "Muscle number: 2\nfield name: dof_indeces\n", ...
%!                       "qiv3: Initialize: DOF number out of range in muscle path."};
%!  endfor
%!  m = base;  m.gravity = [0; -9.81];
%!  cases(end+1, :) = {m, "field name: gravity\n", short};
%!  m = base;  m.segments{8}.inertia = 1:8;
%!  cases(end+1, :) = {m, "field name: inertia\n", short};
%!  m = base;  m.muscles{3}.lparams = [0 0; 1 0; 1 NaN](1:5);
%!  cases(end+1, :) = {m, "Muscle number: 3\nfield name: lparams\n", short};
%!  m = base;  m.muscles{1}.lcoefs = [];
%!  cases(end+1, :) = {m, "Muscle number: 1\nfield name: lcoefs\n", short};
%!  m = base;  m.gravity = sparse ([0 -9.81 0]);
%!  cases(end+1, :) = {m, "field name: gravity\n", "qiv3: Initialize: Field with this name must not be sparse."};
%!  m = base;  m.muscles{2}.lcoefs = sparse ([0.3; 0; 0.005]);
%!  cases(end+1, :) = {m, "Muscle number: 2\nfield name: lcoefs\n", "qiv3: Initialize: Field with this name must not be sparse."};
%!  m = base;  m.joints = m.joints(1:12);
%!  cases(end+1, :) = {m, "field name: joints\nCell number: 13\n", "qiv3: Initialize: Field with this name has too few cells."};
%!  m = base;  m.dofs = m.dofs(1:10);
%!  cases(end+1, :) = {m, "field name: dofs\nCell number: 11\n", "qiv3: Initialize: Field with this name has too few cells."};
%!  m = base;  m.joints{4} = [];
%!  cases(end+1, :) = {m, "field name: joints\nCell number: 4\n", not_struct};
%!  m = base;  m.segments{11} = struct ([]);
%!  cases(end+1, :) = {m, "field name: segments\nCell number: 11\n", not_struct};
%!  m = base;  m.muscles = m.muscles(1:2);
%!  cases(end+1, :) = {m, "Muscle number: 3\n", "qiv3: Initialize: muscles field has fewer cells than nMus."};
%!  m = base;  m.muscles{2} = 5;
%!  cases(end+1, :) = {m, "Muscle number: 2\n", "qiv3: Initialize: muscles cell does not hold a struct."};
%!  m = base;  m.muscles{1} = struct ([]);
%!  cases(end+1, :) = {m, "Muscle number: 1\n", "qiv3: Initialize: muscles cell does not hold a struct."};
%!endfunction

%!test
%! ## In a module that has never loaded a model, refused models leave it without one.
%! clear qiv3
%! cases = refused_models ();
%! for k = 1:rows (cases)
%!   [out, msg] = run_qiv3 (0, "Initialize", cases{k, 1});
%!   assert ({out, msg}, {sprintf([banner() cases{k, 2}]), cases{k, 3}});
%!   assert (nthargout (2, @run_qiv3, 1, "LCEopt"), "qiv3: Model was not initialized.");
%! endfor

%!test
%! ## the banner comes first, whatever is wrong with the inputs
%! model = fixture_model (1);
%! cases = {{},                          "qiv3: Initialize: Two input arguments required.";
%!          {model, 1},                  "qiv3: Initialize: Two input arguments required.";
%!          {[model, model]},            "qiv3: Dynamics: Incorrect size for parameters, must be 1 x 1.";
%!          {struct([])},                "qiv3: Dynamics: Incorrect size for parameters, must be 1 x 1.";
%!          {eye(2)},                    "qiv3: Dynamics: Incorrect size for parameters, must be 1 x 1.";
%!          {1},                         "qiv3: Initialize: Incorrect type for parameters, must be struct.";
%!          {{model}},                   "qiv3: Initialize: Incorrect type for parameters, must be struct."};
%! for k = 1:rows (cases)
%!   [out, msg] = run_qiv3 (0, "Initialize", cases{k, 1}{:});
%!   assert ({out, msg}, {sprintf(banner ()), cases{k, 2}});
%! endfor
%! ## a load prints the banner alone
%! [out, msg] = run_qiv3 (0, "Initialize", model);
%! assert ({out, msg}, {sprintf(banner ()), ""});
%! ## its output count is never examined: the model loads, and only Octave complains that no
%! ## output was set
%! [out, msg] = run_qiv3 (2, "Initialize", fixture_model (2));
%! assert (out, sprintf (banner ()));
%! assert (isempty (strfind (msg, "qiv3:")));
%! assert (qiv3 ("LCEopt"), 0.1 + 0.01 * [1; 2]);

%!test
%! ## what a loaded model answers
%! model = fixture_model (3);
%! model.muscles{1}.name = "a_name_of_forty_five_characters_which_is_cut!";
%! ## the worked example: path DOFs 3 and 7, terms q3^2 and q3*q7
%! model.muscles{2}.dof_indeces = [3.9; 7];
%! model.muscles{2}.lparam_count = 2;
%! model.muscles{2}.lcoefs = [1; 1];
%! model.muscles{2}.lparams = [2 0; 1 1];
%! ## crossesGH 1.5 counts as 1; 0.5 and 2 mean no GH fields at all
%! model.muscles{2}.crossesGH = 1.5;
%! for f = {"xparam_count", "yparam_count", "zparam_count", "xcoefs", "ycoefs", "zcoefs", ...
%!          "xparams", "yparams", "zparams"}
%!   model.muscles{2}.(f{1}) = model.muscles{1}.(f{1});
%!   model.muscles{3} = rmfield (model.muscles{3}, f{1});
%! endfor
%! model.muscles{3}.crossesGH = 2.5;
%! model.muscles{1}.crossesGH = 0.5;
%! ## no path: nothing of the polynomial is read
%! model.muscles{3}.dof_count = 0;
%! model.muscles{3}.lparam_count = 0;
%! model.muscles{3} = rmfield (model.muscles{3}, {"dof_indeces", "lcoefs", "lparams"});
%! ## cells beyond nMus are never looked at
%! model.muscles(4:5) = {[], "not a muscle"};
%! evalc ("qiv3 ('Initialize', model)");
%! assert (qiv3 ("Musclename", 1), "a_name_of_forty_five_characters_which_i");
%! ## a name that is not text loads as the empty name
%! model.muscles{2}.name = 5;
%! evalc ("qiv3 ('Initialize', model)");
%! assert (qiv3 ("Musclename", 2), "");
%! assert (arrayfun (@(m) qiv3 ("crossGH", m), 1:3), [0, 1, 2]);
%! x = zeros (28, 1);
%! x(3) = 2;  x(7) = 3;
%! lengths = qiv3 ("Musclelengths", x);
%! assert (lengths(2), 10);
%! assert (lengths(3), 0);
%! assert (size (qiv3 ("Momentarms", x)), [3, 11]);

%!test
%! ## muscle counts: truncated, tested against 200 first
%! model = fixture_model (200);
%! model.nMus = 200.7;
%! evalc ("qiv3 ('Initialize', model)");
%! assert (size (qiv3 ("LCEopt")), [200, 1]);
%! model.nMus = 0;
%! model.muscles = {};
%! evalc ("qiv3 ('Initialize', model)");
%! assert (size (qiv3 ("LCEopt")), [0, 1]);
%! assert (size (qiv3 ("Jointmoments", zeros (22, 1))), [11, 1]);

%!test
%! ## a later model replaces the earlier one
%! evalc ("qiv3 ('Initialize', fixture_model (3))");
%! second = fixture_model (2);
%! second.muscles{1}.lceopt = 0.5;
%! second.dofs{4}.range = [-2; 3];
%! evalc ("qiv3 ('Initialize', second)");
%! assert (qiv3 ("LCEopt"), [0.5; 0.1 + 0.01 * 2]);
%! limits = qiv3 ("Limits");
%! assert (limits(:, 4), [-2; 3]);

%!test
%! ## A refused model leaves the loaded one in use, untouched.
%! first = fixture_model (3);
%! first.muscles{2}.name = "model A";
%! evalc ("qiv3 ('Initialize', first)");
%! before = answers ();
%! assert (before.names{2}, "model A");
%! x = [linspace(-0.5, 0.5, 11)'; zeros(11, 1); ones(6, 1)];
%! lengths = qiv3 ("Musclelengths", x);
%! cases = refused_models ();
%! for k = 1:rows (cases)
%!   [out, msg] = run_qiv3 (0, "Initialize", cases{k, 1});
%!   assert ({out, msg}, {sprintf([banner() cases{k, 2}]), cases{k, 3}});
%!   assert (answers (), before);
%!   assert (qiv3 ("Musclelengths", x), lengths);
%! endfor
