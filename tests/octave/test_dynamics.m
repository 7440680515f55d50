## "Dynamics" through the real module: outputs, loads, input checks, Jacobian structure.

%!shared model, n, ns, x, xdot, u
%! model = load_model ("example.json");
%! evalc ("qiv3 ('Initialize', model)");
%! n = numel (model.muscles);
%! ns = 22 + 2 * n;
%! rand ("seed", 7);
%! q = model.raised_pose(:) + 0.1 * (rand (11, 1) - 0.5);
%! x = [q; 0.5 * (rand (11, 1) - 0.5); 0.8 + 0.4 * rand(n, 1); 0.1 + 0.5 * rand(n, 1)];
%! xdot = [x(12:22); 3 * (rand (11, 1) - 0.5); 0.2 * (rand (n, 1) - 0.5); 0.1 * rand(n, 1)];
%! u = 0.3 * rand (n, 1);

%!test
%! ## output counts 1, 4, 5, 6, 7 and their shapes; the residual is the same whatever the count
%! f1 = qiv3 ("Dynamics", x, xdot, u);
%! [f4, dfdx, dfdxdot, dfdu] = qiv3 ("Dynamics", x, xdot, u);
%! [f7, ~, ~, ~, gh, contact, yzy] = qiv3 ("Dynamics", x, xdot, u);
%! [f5, ~, ~, ~, gh5] = qiv3 ("Dynamics", x, xdot, u);
%! [f6, ~, ~, ~, ~, contact6] = qiv3 ("Dynamics", x, xdot, u);
%! assert (size (f1), [ns, 1]);
%! assert (isequal (f1, f4, f5, f6, f7));
%! assert (issparse (dfdx) && issparse (dfdxdot) && issparse (dfdu));
%! assert (size (dfdx), [ns, ns]);
%! assert (size (dfdxdot), [ns, ns]);
%! assert (size (dfdu), [ns, n]);
%! assert (size (gh), [3, 1]);
%! assert (size (contact), [3, 2]);
%! assert (size (yzy), [3, 1]);
%! assert (isequal (gh, gh5) && isequal (contact, contact6));
%! ## the kinematic rows are qdot minus the rate of q
%! assert (f1(1:11), x(12:22) - xdot(1:11));

%!test
%! ## absent loads act as zeros
%! f = qiv3 ("Dynamics", x, xdot, u);
%! fz = qiv3 ("Dynamics", x, xdot, u, zeros (5, 1), zeros (2, 1), zeros (3, 1));
%! assert (isequal (f, fz));

%!test
%! ## M(4) and M(5) reach only rows 21 and 22, with no derivative
%! [f0, dfdx0, ~, ~] = qiv3 ("Dynamics", x, xdot, u, zeros (5, 1));
%! [f1, dfdx1, ~, ~] = qiv3 ("Dynamics", x, xdot, u, [0; 0; 0; 2.5; -1.5]);
%! d = f1 - f0;
%! others = setdiff (1:ns, [21, 22]);
%! assert (d(others), zeros (ns - 2, 1));
%! assert (d([21, 22]), [2.5; -1.5], 1e-9);
%! assert (isequal (dfdx0, dfdx1));

%!test
%! ## handF and exF move the equations of motion only
%! f0 = qiv3 ("Dynamics", x, xdot, u);
%! f1 = qiv3 ("Dynamics", x, xdot, u, zeros (5, 1), [0.1; 20], [1; 2; 3]);
%! assert (f1([1:11, 23:ns]), f0([1:11, 23:ns]));
%! assert (any (f1(12:22) != f0(12:22)));

%!test
%! ## the Jacobians agree with difference quotients of the residual (a smoke test; the exact
%! ## checks are in the C++ suite)
%! [f, dfdx, dfdxdot, dfdu] = qiv3 ("Dynamics", x, xdot, u);
%! h = 1e-7;
%! for k = [1, 5, 9, 12, 20, 23, 22 + n, 23 + n]
%!   e = zeros (ns, 1); e(k) = h;
%!   col = (qiv3 ("Dynamics", x + e, xdot, u) - qiv3 ("Dynamics", x - e, xdot, u)) / (2 * h);
%!   assert (full (dfdx(:, k)), col, 1e-4 * max (1, norm (col, Inf)));
%!   col = (qiv3 ("Dynamics", x, xdot + e, u) - qiv3 ("Dynamics", x, xdot - e, u)) / (2 * h);
%!   assert (full (dfdxdot(:, k)), col, 1e-4 * max (1, norm (col, Inf)));
%! endfor
%! e = zeros (n, 1); e(1) = h;
%! col = (qiv3 ("Dynamics", x, xdot, u + e) - qiv3 ("Dynamics", x, xdot, u - e)) / (2 * h);
%! assert (full (dfdu(:, 1)), col, 1e-6);

%!test
%! ## at the zero pose the humerus's Y-Z-Y angles are singular: without M(1:3) the residual and
%! ## the Jacobians stay finite there
%! xz = x;
%! xz(1:11) = 0;
%! [f, dfdx, dfdxdot, dfdu] = qiv3 ("Dynamics", xz, xdot, u);
%! assert (all (isfinite (f)));
%! assert (all (isfinite (nonzeros (dfdx))));
%! assert (all (isfinite (nonzeros (dfdxdot))));
%! assert (all (isfinite (nonzeros (dfdu))));
%! assert (isequal (f, qiv3 ("Dynamics", xz, xdot, u, zeros (5, 1), zeros (2, 1), zeros (3, 1))));
%! ## a NaN would be dropped from the sparse result: the shoulder block must continue the one
%! ## of the poses around it instead
%! xn = xz;
%! xn(1:9) = 1e-8;
%! [~, dfdxn, ~, ~] = qiv3 ("Dynamics", xn, xdot, u);
%! block = full (dfdxn(12:20, 1:9));
%! assert (full (dfdx(12:20, 1:9)), block, 1e-6 * max (abs (block(:))));

%!test
%! ## sparse structure: capacities, entries that are always there, df_du one entry per column
%! [~, dfdx, dfdxdot, dfdu] = qiv3 ("Dynamics", x, xdot, u);
%! tpd = sum (cellfun (@(m) m.dof_count, model.muscles));
%! assert (nzmax (dfdx), 253 + 14 * n + tpd);
%! assert (nzmax (dfdxdot), 132 + 2 * n);
%! assert (nnz (dfdu), n);
%! assert (full (diag (dfdx(1:11, 12:22))), ones (11, 1));
%! assert (full (diag (dfdxdot(1:11, 1:11))), -ones (11, 1));
%! assert (full (diag (dfdxdot(23 + n:ns, 23 + n:ns))), ones (n, 1));
%! [i, j] = find (dfdx);
%! assert (all (i(j <= 11) >= 12));

%!test
%! ## the inputs are checked in the order x, xdot, u, M, exF, handF
%! bad = zeros (4, 1);
%! args = {x, xdot, u, zeros(5, 1), zeros(2, 1), zeros(3, 1)};
%! for k = 1:6
%!   a = args; a{k} = bad;
%!   for later = k + 1:6
%!     a{later} = single (a{later});
%!   endfor
%!   [out, err] = run_qiv3 (1, "Dynamics", a{:});
%!   assert (err, "qiv3: Incorrect size for input.");
%!   assert (strtrim (out), sprintf ("Input %d must be a %d x 1 column vector", k + 1, ...
%!                                   [ns, ns, n, 5, 2, 3](k)));
%! endfor

%!test
%! ## a model without muscles: 22 states, u is 0 x 1, df_du has no columns
%! evalc ("qiv3 ('Initialize', fixture_model (0))");
%! x = [0.1 * (1:11)'; zeros(11, 1)];
%! [f, dfdx, dfdxdot, dfdu, gh] = qiv3 ("Dynamics", x, zeros (22, 1), zeros (0, 1));
%! assert (size (f), [22, 1]);
%! assert ([size(dfdx), nzmax(dfdx)], [22, 22, 253]);
%! assert ([size(dfdxdot), nzmax(dfdxdot)], [22, 22, 132]);
%! assert ([size(dfdu), nnz(dfdu)], [22, 0, 0]);
%! assert (size (gh), [3, 1]);
%! evalc ("qiv3 ('Initialize', model)");
