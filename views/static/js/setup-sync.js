/* Sync setup page: reopens the tab named by the "selectDomId" cookie,
 * refreshes the directory's group list, clears messages on tab changes. */
(function (window, $) {
  'use strict';
  var vl = window.vl;
  var panes = ['v-pills-vorn', 'v-pills-ad', 'v-pills-mappings', 'v-pills-filters'];
  var areas = ['#vorn-messages', '#ad-messages', '#mappings-messages', '#filter-messages'];

  $(function () {
    var $page = $('#setup-sync-page');
    if (!$page.length) return;

    var wanted = vl.readCookie('selectDomId');
    if (wanted && panes.indexOf(wanted) !== -1) {
      $('#v-pills-tabContent .tab-pane').removeClass('show active');
      $('#v-pills-tab .nav-link').removeClass('active').attr('aria-selected', 'false');
      $('#' + wanted).addClass('show active');
      $('#' + wanted + '-tab').addClass('active').attr('aria-selected', 'true');
    }

    $('#v-pills-tab').on('click', function () {
      areas.forEach(function (a) { $(a).empty(); });
    });

    var $refresh = $('#refresh-groups');
    var $area = $('#filter-messages');
    $refresh.on('click', function () {
      $refresh.prop('disabled', true);
      $area.empty().append(vl.badge('info', 'Refreshing group list...'));
      $.ajax({ url: $page.attr('data-refresh-route'), method: 'GET', dataType: 'text' })
        .done(function (answer) {
          if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
          var body;
          try { body = JSON.parse(answer); } catch (e) { body = { status: 500, error: 'invalid answer' }; }
          if (!Array.isArray(body) && body && (Number(body.status) >= 400 || body.error !== undefined)) {
            $area.empty().append(vl.badge('danger', (body.status || '') + ': ' + (body.error || '')));
            $refresh.prop('disabled', false);
            return;
          }
          var options = Array.isArray(body) ? body : [];
          var $select = $('#groupOptions').empty();
          options.forEach(function (o, i) {
            var $o = $('<option></option>').attr('value', String(i)).text(o && o.name !== undefined ? o.name : '');
            if (o && o.selected) $o.prop('selected', true);
            $select.append($o);
          });
          var $ok = vl.badge('success', 'Groups refreshed');
          $area.empty().append($ok);
          setTimeout(function () { $ok.fadeOut(500); }, 3500);
          $refresh.prop('disabled', false);
        })
        .fail(function (xhr) {
          var err = vl.errorOf(xhr) || $.trim(xhr.responseText || '');
          $area.empty().append(vl.badge('danger', xhr.status + ': ' + err));
          $refresh.prop('disabled', false);
        });
    });
  });
}(window, jQuery));
