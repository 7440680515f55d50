## The six state queries through the real module: shapes, values against an independent
## evaluation of the path polynomials, tendon forces and joint moments, the sparse structure of
## "Momentarms", a model without muscles, and that the activations in x change nothing.

%!function [L, G] = path_reference (mus, q)
%!  ## Path length and its gradient by the power rule (not by the module's divisions).
%!  L = 0;
%!  G = zeros (11, 1);
%!  d = mus.dof_indeces(:)';
%!  e = max (mus.lparams, 0);
%!  for i = 1:mus.lparam_count
%!    L += mus.lcoefs(i) * prod (q(d)' .^ e(i, :));
%!    for j = find (e(i, :) > 0)
%!      ej = e(i, :);
%!      ej(j) -= 1;
%!      G(d(j)) += mus.lcoefs(i) * e(i, j) * prod (q(d)' .^ ej);
%!    endfor
%!  endfor
%!endfunction

%!function F = see_force_reference (mus, L, lce)
%!  ## Tendon force: linear throughout, quadratic term once stretched.
%!  eS = (L - lce * mus.lceopt) - mus.lslack;
%!  F = mus.fmax * (10 / mus.fmax * eS + (eS > 0) * eS ^ 2 / (0.04 ^ 2 * mus.lslack ^ 2));
%!endfunction

%!function [L, G, F, tau] = state_reference (p, x)
%!  n = p.nMus;
%!  L = zeros (n, 1);
%!  G = zeros (n, 11);
%!  F = zeros (n, 1);
%!  for m = 1:n
%!    [L(m), g] = path_reference (p.muscles{m}, x(1:11));
%!    G(m, :) = g';
%!    F(m) = see_force_reference (p.muscles{m}, L(m), x(22 + m));
%!  endfor
%!  tau = zeros (11, 1);
%!  for j = 1:11
%!    r = p.dofs{j}.range;
%!    q = x(j);
%!    tau(j) = -(q - (r(1) + r(2)) / 2) - x(11 + j) + 5000 * max (r(1) - q, 0) ^ 2 ...
%!             - 5000 * max (q - r(2), 0) ^ 2 - G(:, j)' * F;
%!  endfor
%!endfunction

%!function x = sample_state (p)
%!  ## Angles near mid-range, the first DOF below its range and the last above it.
%!  n = p.nMus;
%!  x = zeros (22 + 2 * n, 1);
%!  for j = 1:11
%!    r = p.dofs{j}.range;
%!    x(j) = (r(1) + r(2)) / 2 + 0.03 * (-1) ^ j + 0.002 * j;
%!    x(11 + j) = 0.1 - 0.02 * j;
%!  endfor
%!  x(1) = p.dofs{1}.range(1) - 0.05;
%!  x(11) = p.dofs{11}.range(2) + 0.04;
%!  x(23:22 + n) = 0.9 + 0.02 * (1:n);
%!  x(23 + n:end) = 0.4;
%!endfunction

%!function check_close (actual, expected, tol)
%!  assert (size (actual), size (expected));
%!  assert (all (abs (actual(:) - expected(:)) <= tol * max (1, abs (expected(:)))), ...
%!          "largest difference %g", max (abs (actual(:) - expected(:))));
%!endfunction

%!shared p, x, queries
%! p = load_model ("example.json");
%! evalc ("qiv3 ('Initialize', p)");
%! x = sample_state (p);
%! queries = {"Musclelengths", "Momentarms", "Muscleforces", "Jointmoments", "Visualization", ...
%!            "Scapulacontact"};

%!test
%! ## Shapes and classes.
%! n = p.nMus;
%! sizes = {[n 1], [n 11], [n 1], [11 1], [13 12], [2 1]};
%! for k = 1:numel (queries)
%!   r = qiv3 (queries{k}, x);
%!   assert (isequal (size (r), sizes{k}), queries{k});
%!   assert (isa (r, "double") && isreal (r), queries{k});
%!   assert (issparse (r), strcmp (queries{k}, "Momentarms"));
%! endfor
%! ## With no output requested the result still comes back as ans.
%! qiv3 ("Musclelengths", x);
%! assert (size (ans), [n 1]);

%!test
%! ## Lengths, moment arms, forces and joint moments against the independent evaluation.
%! [L, G, F, tau] = state_reference (p, x);
%! check_close (qiv3 ("Musclelengths", x), L, 1e-13);
%! check_close (full (qiv3 ("Momentarms", x)), -G, 1e-12);
%! check_close (qiv3 ("Muscleforces", x), F, 1e-10);
%! check_close (qiv3 ("Jointmoments", x), tau, 1e-10);

%!test
%! ## Momentarms: one stored entry per nonzero gradient entry, capacity the sum of the path DOF
%! ## counts, rows increasing within each column.
%! A = qiv3 ("Momentarms", x);
%! [~, G] = state_reference (p, x);
%! total = sum (cellfun (@(m) m.dof_count, p.muscles));
%! assert (nzmax (A), total);
%! assert (nnz (A), nnz (G));
%! [i, j] = find (A);
%! di = diff (i);
%! assert (issorted (j) && all (di(diff (j) == 0) > 0));

%!test
%! ## Angles of exactly 0 (of either sign) at path DOFs: moment arms and joint moments are the
%! ## exact derivatives there too; a NaN angle is stored as NaN.
%! for zero = [0, -0]
%!   y = x;
%!   y([2, 9, 10]) = zero;
%!   [~, G, F, tau] = state_reference (p, y);
%!   A = qiv3 ("Momentarms", y);
%!   check_close (full (A), -G, 1e-12);
%!   assert (nnz (A), nnz (G));
%!   assert (nnz (A(:, [2, 9, 10])) > 0);
%!   check_close (qiv3 ("Jointmoments", y), tau, 1e-10);
%! endfor
%! y(2) = NaN;
%! A = qiv3 ("Momentarms", y);
%! spans2 = cellfun (@(m) any (m.dof_indeces == 2), p.muscles)';
%! [i, j, v] = find (A);
%! assert (any (isnan (v)));
%! assert (sort (i(j == 2 & isnan (v))), find (spans2));
%! assert (all (v(! isnan (v)) != 0));

%!test
%! ## At the model's raised pose, whose GH axial angle is exactly 0: moment arms, joint moments
%! ## and the joint-angle columns of df_dx continue those of the poses around it.
%! n = p.nMus;
%! q = p.raised_pose(:);
%! assert (q(9), 0);
%! y = [q; zeros(11, 1); ones(n, 1); 0.3 * ones(n, 1)];
%! [~, G, F, tau] = state_reference (p, y);
%! check_close (full (qiv3 ("Momentarms", y)), -G, 1e-12);
%! check_close (qiv3 ("Jointmoments", y), tau, 1e-9);
%! assert (abs (tau(9)) > 0.1);
%! near = y;
%! near(9) = 1e-15;
%! check_close (qiv3 ("Jointmoments", y), qiv3 ("Jointmoments", near), 1e-10);
%! xdot = zeros (size (y));
%! u = 0.3 * ones (n, 1);
%! [~, J, ~, ~] = qiv3 ("Dynamics", y, xdot, u);
%! [~, Jnear, ~, ~] = qiv3 ("Dynamics", near, xdot, u);
%! check_close (full (J(:, 1:11)), full (Jnear(:, 1:11)), 1e-9);
%! ## and a difference quotient of the residual in the zero angle agrees with its column
%! h = 1e-6;
%! up = y;  up(9) = h;
%! down = y;  down(9) = -h;
%! dq = (qiv3 ("Dynamics", up, xdot, u) - qiv3 ("Dynamics", down, xdot, u)) / (2 * h);
%! check_close (full (J(:, 9)), dq, 1e-5);

%!test
%! ## Visualization: every rotation is orthonormal; frame 1 sits at joint 1's location.
%! V = qiv3 ("Visualization", x);
%! for k = 1:13
%!   R = reshape (V(k, 4:12), 3, 3)';
%!   check_close (R * R', eye (3), 1e-12);
%! endfor
%! check_close (V(1, 1:3)', p.joints{1}.location(:), 1e-15);

%!test
%! ## Scapulacontact does not depend on thorax_center.
%! c1 = qiv3 ("Scapulacontact", x);
%! q = p;
%! q.thorax_center = q.thorax_center + [0.05; -0.2; 0.1];
%! evalc ("qiv3 ('Initialize', q)");
%! c2 = qiv3 ("Scapulacontact", x);
%! evalc ("qiv3 ('Initialize', p)");
%! assert (c2, c1);
%! assert (all (isfinite (c1)));

%!test
%! ## The activations in x change none of the six results, not even when they are NaN.
%! y = x;
%! y(23 + p.nMus:end) = NaN;
%! z = x;
%! z(23 + p.nMus:end) = 1e6;
%! for k = 1:numel (queries)
%!   a = qiv3 (queries{k}, x);
%!   assert (isequal (qiv3 (queries{k}, y), a), queries{k});
%!   assert (isequal (qiv3 (queries{k}, z), a), queries{k});
%! endfor

%!test
%! ## A model without muscles: empty muscle results, a 0 x 11 sparse matrix with no entries, and
%! ## the passive joint moments alone.
%! q = p;
%! q.nMus = 0;
%! q.muscles = {};
%! evalc ("qiv3 ('Initialize', q)");
%! unwind_protect
%!   y = x(1:22);
%!   assert (size (qiv3 ("Musclelengths", y)), [0 1]);
%!   assert (size (qiv3 ("Muscleforces", y)), [0 1]);
%!   A = qiv3 ("Momentarms", y);
%!   assert (issparse (A) && isequal (size (A), [0 11]) && nnz (A) == 0);
%!   [~, ~, ~, tau] = state_reference (q, y);
%!   check_close (qiv3 ("Jointmoments", y), tau, 1e-12);
%!   assert (size (qiv3 ("Visualization", y)), [13 12]);
%!   assert (size (qiv3 ("Scapulacontact", y)), [2 1]);
%! unwind_protect_cleanup
%!   evalc ("qiv3 ('Initialize', p)");
%! end_unwind_protect
