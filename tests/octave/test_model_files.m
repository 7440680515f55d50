## load_model: the model files become the struct "Initialize" reads (cell arrays of 1 x 1
## structs, column vectors, one matrix row per polynomial term), for the shipped models and for
## the shapes that jsondecode treats specially; and every shipped model loads in the module.

%!function check_layout (model)
%!  assert (model.nDofs, 11);
%!  assert (model.nSegments, 14);
%!  for f = {"gravity", "thorax_radii", "thorax_center", "TSprojection", "AIprojection", ...
%!           "conoid_origin", "conoid_insertion"}
%!    assert (isequal (size (model.(f{1})), [3, 1]), "%s", f{1});
%!  endfor
%!  cells = {"joints", 13; "segments", 14; "dofs", 11; "muscles", model.nMus};
%!  for k = 1:rows (cells)
%!    c = model.(cells{k, 1});
%!    assert (iscell (c) && isequal (size (c), [1, cells{k, 2}]), "%s", cells{k, 1});
%!    assert (all (cellfun (@(s) isstruct (s) && isequal (size (s), [1, 1]), c)), "%s", cells{k, 1});
%!  endfor
%!  for s = [2, 5, 8, 11, 12, 13, 14]
%!    seg = model.segments{s};
%!    assert (size (seg.inertia), [3, 3]);
%!    assert (size (seg.mass_center), [3, 1]);
%!  endfor
%!  assert (all (cellfun (@(d) isequal (size (d.range), [2, 1]), model.dofs)));
%!  for m = 1:model.nMus
%!    mus = model.muscles{m};
%!    assert (ischar (mus.name) && rows (mus.name) == 1 && columns (mus.name) <= 39);
%!    assert (numel (mus.dof_indeces), mus.dof_count);
%!    prefixes = {"l"};
%!    if (mus.crossesGH == 1)
%!      prefixes = {"l", "x", "y", "z"};
%!    endif
%!    for p = prefixes
%!      n = mus.([p{1} "param_count"]);
%!      assert (numel (mus.([p{1} "coefs"])), n);
%!      if (n > 0)
%!        assert (isequal (size (mus.([p{1} "params"])), [n, mus.dof_count]), "%s %s", mus.name, p{1});
%!      endif
%!    endfor
%!  endfor
%!endfunction

%!function file = write_temp (text)
%!  file = [tempname() ".json"];
%!  fid = fopen (file, "w");
%!  fputs (fid, text);
%!  fclose (fid);
%!endfunction

%!test
%! check_layout (load_model ("example.json"));
%!test
%! check_layout (load_model ("benchmark_138.json"));
%!test
%! check_layout (load_model ("benchmark_200.json"));

%!test
%! ## Exponent matrices keep one row per term, whatever shape jsondecode starts from; the first
%! ## is the worked example (column-major elements 2, 1, 0, 1).
%! file = write_temp (["{\"muscles\": [" ...
%!   "{\"name\": \"a\", \"lparams\": [[2, 0], [1, 1]], \"crossesGH\": 0}," ...
%!   "{\"name\": \"b\", \"lparams\": [[0, 1, 2]], \"crossesGH\": 1, \"xparams\": [[1], [2]]," ...
%!   " \"yparams\": [[], []], \"zparams\": [[]]}]," ...
%!   "\"joints\": [{\"location\": [1, 2, 3], \"orientation\": [0, 0, 0]}, {\"r1_axis\": [0, 0, 1]}]," ...
%!   "\"segments\": [{}, {\"mass\": 2}, {}]," ...
%!   "\"dofs\": [{\"range\": [-1, 1]}, {\"range\": [0, 2]}]}"]);
%! unwind_protect
%!   m = load_model (file);
%! unwind_protect_cleanup
%!   delete (file);
%! end_unwind_protect
%! assert (size (m.muscles), [1, 2]);
%! assert (m.muscles{1}.lparams, [2 0; 1 1]);
%! assert (m.muscles{1}.lparams(:)', [2 1 0 1]);
%! assert (m.muscles{2}.lparams, [0 1 2]);
%! assert (m.muscles{2}.xparams, [1; 2]);
%! assert (size (m.muscles{2}.yparams), [2, 0]);
%! assert (class (m.muscles{2}.yparams), "double");
%! assert (size (m.muscles{2}.zparams), [1, 0]);
%! assert (size (m.joints), [1, 2]);
%! assert (m.joints{1}.location, [1; 2; 3]);
%! assert (m.joints{2}.r1_axis, [0; 0; 1]);
%! assert (size (m.segments), [1, 3]);
%! assert (m.segments{2}.mass, 2);
%! assert (isstruct (m.segments{1}) && numfields (m.segments{1}) == 0);
%! ## objects with the same fields come out of jsondecode as a struct array
%! assert (size (m.dofs), [1, 2]);
%! assert (m.dofs{2}.range, [0; 2]);

%!test
%! file = write_temp ("{\"muscles\": [1, 2]}");
%! unwind_protect
%!   msg = "";
%!   try
%!     load_model (file);
%!   catch err
%!     msg = err.message;
%!   end_try_catch
%!   assert (msg, "load_model: expected an array of objects");
%! unwind_protect_cleanup
%!   delete (file);
%! end_unwind_protect

%!test
%! ## Every shipped model loads in the module, which then answers with the file's values.
%! for f = {"example.json", "benchmark_138.json", "benchmark_200.json"}
%!   model = load_model (f{1});
%!   evalc ("qiv3 ('Initialize', model)");
%!   assert (qiv3 ("LCEopt"), cellfun (@(m) m.lceopt, model.muscles)');
%!   assert (qiv3 ("crossGH", model.nMus), model.muscles{end}.crossesGH);
%! endfor
