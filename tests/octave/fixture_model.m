## Test helper: a complete model struct with n muscles, every value depending on its place.
function p = fixture_model (n)
  ## A complete model with n muscles; every value depends on its place. Odd muscles cross the
  ## GH joint.
  p = struct ();
  p.gravity = [0; -9.81; 0];
  p.scap_thorax_eps = 0.001;
  p.scap_thorax_k = 20000;
  p.thorax_radii = [0.15; 0.2; 0.1];
  p.thorax_center = [0; -0.15; 0.05];
  p.TSprojection = [-0.1; -0.01; 0.02];
  p.AIprojection = [-0.12; -0.12; 0.03];
  p.conoid_eps = 0.002;
  p.conoid_stiffness = 1e5;
  p.conoid_length = 0.013;
  p.conoid_origin = [0.03; 0.01; 0];
  p.conoid_insertion = [-0.05; 0.01; -0.02];
  p.nDofs = 11;
  p.nSegments = 14;
  p.nMus = n;
  vector_field = {"orientation", "r1_axis", "r2_axis", "r3_axis", "r1_axis", "r2_axis", ...
                  "r3_axis", "r2_axis", "r3_axis", "r2_axis", "r1_axis", "r1_axis", "orientation"};
  p.joints = cell (1, 13);
  for k = 1:13
    j = struct ("location", [0.01; -0.02; 0.005] * k);
    if (k == 1 || k == 13)
      j.(vector_field{k}) = [0.1 * k; 0; -0.2];
    else
      j.(vector_field{k}) = [2 * (mod (k, 3) == 0); 3 * (mod (k, 3) == 1); -4 * (mod (k, 3) == 2)];
    endif
    p.joints{k} = j;
  endfor
  p.segments = cell (1, 14);
  for s = 1:14
    p.segments{s} = struct ("mass", 0.5 * s, "mass_center", [0.001; -0.01; 0.002] * s, ...
                            "inertia", 0.001 * s * [1 4 6; 4 2 5; 6 5 3]);
  endfor
  p.dofs = cell (1, 11);
  for d = 1:11
    p.dofs{d} = struct ("range", [-0.1 * d; 0.2 * d]);
  endfor
  p.muscles = cell (1, n);
  for m = 1:n
    s = struct ("name", sprintf ("muscle_%d", m), "lceopt", 0.1 + 0.01 * m, ...
                "pennopt", 0.05 * m, "fmax", 100 * m, "vmax", 10, "tact", 0.01, ...
                "tdeact", 0.04, "lslack", 0.2 + 0.01 * m, "mass", 0.01 * m, "PEEslack", 1.4, ...
                "dof_count", 2, "dof_indeces", [mod(m, 11) + 1; mod(m + 4, 11) + 1], ...
                "lparam_count", 3, "lcoefs", [0.3 + 0.01 * m; -0.02; 0.005], ...
                "lparams", [0 0; 1 0; 1 2], "crossesGH", mod (m, 2));
    if (mod (m, 2) == 1)
      s.xparam_count = 1;  s.xcoefs = 0.1 * m;  s.xparams = [0 0];
      s.yparam_count = 1;  s.ycoefs = 1;        s.yparams = [1 0];
      s.zparam_count = 2;  s.zcoefs = [-0.5; 0.25];  s.zparams = [0 0; 1 1];
    endif
    p.muscles{m} = s;
  endfor
endfunction
